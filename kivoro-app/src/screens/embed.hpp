// Files built into the program: KIVORO_EMBED(symbol, "path") places the
// file's bytes in read-only data between `symbol` and `symbol_end` (a zero
// byte follows). The path is a string literal known at build time.
#pragma once

#define KIVORO_EMBED(sym, file)                                                      \
    asm(".section .rodata\n.balign 16\n.global " #sym "\n" #sym ":\n.incbin \"" file \
        "\"\n"                                                                       \
        ".global " #sym "_end\n" #sym "_end:\n.byte 0\n.previous\n");                \
    extern "C" const unsigned char sym[];                                            \
    extern "C" const unsigned char sym##_end[];
