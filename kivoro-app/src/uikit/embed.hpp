// Files built into the program: KIVORO_EMBED(symbol, "path") places the
// file's bytes in read-only data between `symbol` and `symbol_end` (a zero
// byte follows). The path is a string literal known at build time.
#pragma once

// The read-only data section and the way back, by object format (ELF keeps
// a section stack; PE/COFF's assembler has none, so it returns to .text).
#ifdef _WIN32
#define KIVORO_EMBED_SECTION ".section .rdata,\"dr\"\n"
#define KIVORO_EMBED_END ".text\n"
#else
#define KIVORO_EMBED_SECTION ".section .rodata\n"
#define KIVORO_EMBED_END ".previous\n"
#endif

#define KIVORO_EMBED(sym, file)                                                                  \
    asm(KIVORO_EMBED_SECTION ".balign 16\n.global " #sym "\n" #sym ":\n.incbin \"" file          \
                             "\"\n"                                                              \
                             ".global " #sym "_end\n" #sym "_end:\n.byte 0\n" KIVORO_EMBED_END); \
    extern "C" const unsigned char sym[];                                                        \
    extern "C" const unsigned char sym##_end[];
