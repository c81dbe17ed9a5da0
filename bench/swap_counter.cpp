// Preloaded into an outside viewer (LD_PRELOAD) to count the frames it
// shows: every glXSwapBuffers call appends "swap <ns>" (CLOCK_MONOTONIC,
// the clock std::chrono::steady_clock reads) to the file KIVORO_SWAP_LOG
// names, then runs the real call. Any thread; a missing log name counts nothing.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

using Swap = void (*)(void*, unsigned long);

extern "C" __attribute__((visibility("default"))) void glXSwapBuffers(void* display, unsigned long drawable) {
    static const Swap real = reinterpret_cast<Swap>(dlsym(RTLD_NEXT, "glXSwapBuffers"));
    static const int log = [] {
        const char* name = std::getenv("KIVORO_SWAP_LOG");
        return name && *name ? ::open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
    }();
    if (real) real(display, drawable);
    if (log < 0) return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[48];
    const int n = std::snprintf(line, sizeof line, "swap %lld\n",
                                static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    if (n > 0) (void)!::write(log, line, static_cast<size_t>(n));
}
