// The loader behind the stubs (see kivoro/ondemand/ondemand.hpp).
#include "kivoro/ondemand/ondemand.hpp"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <mutex>

namespace {

// Opens the library and fills its slots; the handle is set last. A stub
// whose library is being opened on another thread waits on the lock. The
// lock is recursive: a library's own start-up (run inside dlopen) may call
// a stub of another one.
void open_library(KivoroOnDemandLibrary& library) {
    // A library another one brought in (a test program that links it, say)
    // was set up by whoever called it first; its set-up is theirs.
    void* already = ::dlopen(library.soname, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    void* handle = already ? already : ::dlopen(library.soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) kivoro_ondemand_cannot_load(library.soname, ::dlerror());
    if (library.opened && !already) library.opened(handle);
    for (const KivoroOnDemandEntry* e = library.begin; e != library.end; ++e) {
        void* fn = ::dlsym(handle, e->name);
        if (!fn) kivoro_ondemand_cannot_load(library.soname, ::dlerror());
        __atomic_store_n(e->slot, fn, __ATOMIC_RELEASE);
    }
    __atomic_store_n(&library.handle, handle, __ATOMIC_RELEASE);  // stays open for the process's life
}

}  // namespace

extern "C" void* kivoro_ondemand_resolve(KivoroOnDemandLibrary* library, void** slot) {
    static std::recursive_mutex lock;
    if (!__atomic_load_n(&library->handle, __ATOMIC_ACQUIRE)) {
        std::lock_guard<std::recursive_mutex> held(lock);
        if (!__atomic_load_n(&library->handle, __ATOMIC_ACQUIRE)) open_library(*library);
    }
    return __atomic_load_n(slot, __ATOMIC_ACQUIRE);
}

extern "C" void kivoro_ondemand_crypto_opened(void* handle) {
    using Init = int (*)(uint64_t, const OPENSSL_INIT_SETTINGS*);
    if (auto init = reinterpret_cast<Init>(::dlsym(handle, "OPENSSL_init_crypto")))
        (void)init(OPENSSL_INIT_NO_ATEXIT, nullptr);
}
