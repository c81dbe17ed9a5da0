// Shared libraries bound at their first call instead of at start (Linux on
// x86-64). The program names libssh, OpenSSL and ICU in no header of its
// ELF file: each function of theirs it calls is a small stub of ours
// (src/<library>.S) that jumps through a slot. A slot first points at the
// loader, which opens the library (dlopen), fills every slot of that
// library from it, then carries on into the function asked for with the
// caller's registers untouched; later calls take one indirect jump. Starts
// that never reach the network, SSH or Unicode text are spared their
// loading and relocation. Any thread; a library is opened once, under one
// lock. A library or function that cannot be found ends the process with a
// line on standard error, as the system's loader would have at start.
//
// On Windows the linker's delay-load does the same for the DLLs a program
// names to kivoro_delay_load (cmake/KivoroDelayLoad.cmake); this library is
// then its failure hook, which ends the process in the same way.
//
// The stubs' tables, as src/stubs.inc lays them out; read only by the loader.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Ends the process as the system's loader ends a start that lacks a library:
// "calvorin-kivoro: could not load LIBRARY: REASON" on standard error, then
// exit code 127 with no clean-up at exit. Any thread.
__attribute__((noreturn)) void kivoro_ondemand_cannot_load(const char* library, const char* reason);

// One function: its slot and its name in the library.
struct KivoroOnDemandEntry {
    void** slot;
    const char* name;
};

// One library: its file name, its functions, what runs once it is open
// (none, or a set-up that must come before any other call into it), and
// its handle once open.
struct KivoroOnDemandLibrary {
    const char* soname;
    const struct KivoroOnDemandEntry* begin;
    const struct KivoroOnDemandEntry* end;
    void (*opened)(void* handle);
    void* handle;
};

// Opens `library` when it is not yet open and gives the function now in
// `slot`. Called by the stubs with the caller's arguments saved.
void* kivoro_ondemand_resolve(struct KivoroOnDemandLibrary* library, void** slot);

// libcrypto's set-up on opening: OpenSSL kept usable until the process ends
// (no clean-up at exit under threads still using it).
void kivoro_ondemand_crypto_opened(void* handle);

#ifdef __cplusplus
}
#endif
