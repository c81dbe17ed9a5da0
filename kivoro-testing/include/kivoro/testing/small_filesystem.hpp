// Tests of full disks and of memory exhaustion: a small tmpfs of its own
// (mounted on a fresh folder, unmounted when it goes), and a child process
// that runs a piece of the test under a resource limit.
// The test's own thread (the limited child is forked from it). Failures are
// values: `mounted()` with `why`, -1 for a child that could not run.
// POSIX only: Windows has no tmpfs a test may mount, no fork and no resource
// limits, so there the tests of this kind skip, giving kNoLittleRoomHere.
#pragma once

namespace kivoro::testing {
// Under AddressSanitizer an allocation the system refuses is the sanitizer's
// own fatal report, never std::bad_alloc: a test of running out of memory
// skips there, giving kNoMemoryFailureHere.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMemoryFailureIsFatal = true;
#else
inline constexpr bool kMemoryFailureIsFatal = false;
#endif
inline constexpr const char* kNoMemoryFailureHere =
    "under AddressSanitizer a refused allocation ends the process with the sanitizer's report";
}  // namespace kivoro::testing

#ifdef _WIN32
namespace kivoro::testing {
inline constexpr const char* kNoLittleRoomHere =
    "Windows has no tmpfs a test may mount, no fork and no resource limits (RLIMIT_FSIZE, RLIMIT_AS)";
}  // namespace kivoro::testing
#else

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kivoro::testing {

class SmallFilesystem {
public:
    // `bytes` of room; `mounted()` says whether the system let the test mount
    // it (root, or a user with the right to mount), and `why` why not.
    explicit SmallFilesystem(std::size_t bytes) {
        std::string pattern = (std::filesystem::temp_directory_path() / "kivoro-small-fs-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            why = "no folder to mount on: " + std::generic_category().message(errno);
            return;
        }
        path_ = pattern;
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("kivoro-small-fs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            why = "a tmpfs cannot be mounted here (" + std::generic_category().message(errno) + ")";
            return;
        }
        mounted_ = true;
    }
    ~SmallFilesystem() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    SmallFilesystem(const SmallFilesystem&) = delete;
    SmallFilesystem& operator=(const SmallFilesystem&) = delete;

    bool mounted() const { return mounted_; }
    const std::filesystem::path& path() const { return path_; }
    std::string why;

private:
    std::filesystem::path path_;
    bool mounted_ = false;
};

// The address space this process takes now (VmSize), in bytes: the base for
// an RLIMIT_AS that leaves a child a set amount of room.
inline rlim_t address_space_in_use() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmSize:", 0) == 0) return static_cast<rlim_t>(std::stol(line.substr(7))) * 1024;
    return 0;
}

// Runs `body` in a forked child after `limit` (e.g. RLIMIT_AS, RLIMIT_FSIZE)
// is set to `value`; returns the child's exit code, or 128 + the signal that
// ended it. The child writes nothing the parent must read back: it answers
// through its exit code and the files it leaves.
inline int run_limited_child(int limit, rlim_t value, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);  // a write beyond RLIMIT_FSIZE then fails with EFBIG
        const rlimit r{value, value};
        if (::setrlimit(limit, &r) != 0) ::_exit(120);
        int code = 121;
        try {
            code = body();
        } catch (...) { code = 122; }
        ::_exit(code);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// Runs `check` on a folder with only `bytes` of room and returns its answer:
// a fresh tmpfs when the test may mount one, else `fallback` in a child
// process whose files may not grow beyond `bytes` (RLIMIT_FSIZE), which is
// said on stderr.
inline int run_with_little_room(std::size_t bytes, const std::filesystem::path& fallback,
                                const std::function<int(const std::filesystem::path&)>& check) {
    SmallFilesystem small(bytes);
    if (small.mounted()) return check(small.path());
    std::fprintf(stderr, "note: %s; testing with RLIMIT_FSIZE in a child process instead\n", small.why.c_str());
    return run_limited_child(RLIMIT_FSIZE, bytes, [&] { return check(fallback); });
}

}  // namespace kivoro::testing
#endif
