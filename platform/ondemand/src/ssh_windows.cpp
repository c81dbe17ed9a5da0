// libssh's set-up before the first session on Windows, where the build links
// libssh without its constructor (cmake/KivoroDepsWindows.cmake): the linker
// sends every call of ssh_new here (-Wl,--wrap=ssh_new), and the first runs
// ssh_init, which that constructor would have run at start.
#include <libssh/libssh.h>

extern "C" ssh_session __real_ssh_new(void);

extern "C" ssh_session __wrap_ssh_new(void) {
    static const int set_up = ssh_init();  // once, any thread; a failure shows in ssh_connect's error
    (void)set_up;
    return __real_ssh_new();
}
