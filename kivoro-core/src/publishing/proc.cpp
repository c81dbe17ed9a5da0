/*
 * Runs a child program under a time limit and a stop flag, and reports its exit code together
 * with, on request, its output as valid UTF-8. Both platform versions of run_with_timeout follow
 * one plan: set up the standard streams, start the child, close the parent's copies of the write
 * ends, drain the pipes on detached threads, then poll for exit, stop or deadline. The write ends
 * must be closed before any text is awaited, since a reader sees the end of its pipe only when no
 * writer is left. Small owning structs release descriptors and handles on every early return.
 */
#include "kivoro/core/publishing/proc.hpp"

#include <cerrno>
#include <future>
#include <system_error>
#include <thread>

#include "kivoro/core/base/strict_json.hpp"
#include "kivoro/core/base/unicode.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace kivoro::core {

// For code 2 on Linux this gives "No such file or directory (os error 2)".
std::string SystemError::text() const { return message + " (os error " + std::to_string(code) + ")"; }

// The code is an errno value on POSIX and a GetLastError value on Windows, which is what the
// system category expects on each.
SystemError system_error(int code) { return SystemError{code, std::system_category().message(code)}; }

std::string os_error_text(int code) { return system_error(code).text(); }

// Valid input is copied unchanged in one go. Otherwise the text is rebuilt one code point at a
// time, so the valid parts keep their exact bytes.
std::string lossy_utf8(std::string_view bytes) {
    if (strict_json::is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 16);
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t start = pos;
        char32_t cp = unicode::next_code_point(bytes, pos);
        // A U+FFFD that was properly encoded in the input also lands here, and gets the same three
        // bytes it already had.
        if (cp == 0xFFFD)
            out += "\xEF\xBF\xBD";
        else
            out.append(bytes, start, pos - start);
    }
    return out;
}

// Quotes one argument so that the usual Windows argv parsing gives back the same text. Backslashes
// are special there only in front of a double quote, so they are counted and held back until the
// next character shows whether they need doubling.
std::string quote_windows_argument(std::string_view arg) {
    // An empty argument needs the quotes too, or it would vanish from the command line.
    const bool quoted = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
    std::string out;
    if (quoted) out.push_back('"');
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Each held backslash is doubled and one more escapes the quote itself: a"b becomes
            // a\"b, and one backslash before the quote becomes three.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    // Trailing backslashes stand before the closing quote when there is one, so they are doubled
    // to keep that quote from being escaped. Without surrounding quotes they stay as they are.
    out.append(quoted ? backslashes * 2 : backslashes, '\\');
    if (quoted) out.push_back('"');
    return out;
}

// The program name is put in quotes without escaping, because a Windows file name cannot hold a
// double quote. An argument marked raw goes in untouched, so its caller answers for the quoting.
std::string windows_command_line(const ChildCommand& command) {
    std::string line = "\"" + command.program + "\"";
    for (const ChildArg& a : command.args) {
        line.push_back(' ');
        line += a.raw ? a.text : quote_windows_argument(a.text);
    }
    return line;
}

namespace {

// Valid UTF-8 with every invalid sequence as U+FFFD.
using TextFuture = std::future<std::string>;

// A reader's text, awaited for at most 2 s; empty when it has not come.
std::string take_text(TextFuture& f) {
    // The future has no state when output was not captured, and waiting on it would be undefined.
    if (!f.valid()) return {};
    // The child's exit does not guarantee the end of the pipe: a process it started may still hold
    // the write end. The limit keeps such a process from blocking the caller, at the price of
    // losing that stream's text.
    if (f.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return {};
    return f.get();
}

// Reader threads keep only their pipe and their promise, so they may outlive the run.
template <class ReadAll>
TextFuture start_reader_with(ReadAll read_all) {
    // The promise is shared with the thread, so it stays alive when the caller drops the future
    // early. A future taken from a promise does not block in its destructor, unlike one from
    // std::async, so a stopped or timed-out run returns without waiting for the readers.
    auto promise = std::make_shared<std::promise<std::string>>();
    TextFuture future = promise->get_future();
    std::thread([read_all = std::move(read_all), promise] { promise->set_value(lossy_utf8(read_all())); }).detach();
    return future;
}

}  // namespace

#ifndef _WIN32

namespace {

// Sole owner of a file descriptor, with -1 meaning none. Moving empties the source, so each
// descriptor is closed once.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        reset();
        fd = std::exchange(o.fd, -1);
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Gives up ownership without closing, for when a reader thread has taken over the descriptor.
    int release() { return std::exchange(fd, -1); }
};

// Ties the spawn action list to a scope, so that each return from run_with_timeout frees it.
struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

// The inherited environment with `added` put in (a name present takes the new value).
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& added) {
    // Inherited entries whose name is in `added` are left out here and the new values are appended
    // below, so the child does not see two entries for one replaced name.
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        // "PATH=/bin" yields the name "PATH"; an entry without an equals sign counts as a name in
        // full.
        std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [n, v] : added) replaced = replaced || n == name;
        if (!replaced) env.emplace_back(entry);
    }
    for (const auto& [n, v] : added) {
        bool again = false;  // the last of two equal names wins
        for (std::string& e : env)
            if (e.starts_with(n + "=")) {
                e = n + "=" + v;
                again = true;
            }
        if (!again) env.push_back(n + "=" + v);
    }
    return env;
}

// A reader: drains `fd` to its end and closes it.
TextFuture start_reader(int fd) {
    // The thread owns the descriptor from here on, so the caller has to release its own copy once
    // this function returns.
    return start_reader_with([fd] {
        std::string bytes;
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                bytes.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            // A signal that interrupts the read is no end of data. Any other error ends the loop,
            // and what was read so far is still returned.
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        ::close(fd);
        return bytes;
    });
}

// Waiting after the kill removes the zombie entry. The pid cannot be reused before that wait, so
// the signal cannot reach an unrelated process.
void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

// The spawn call reports its failure as a return value, while the pipe and wait calls use errno.
// Time spent on setup does not count against the limit, as the clock starts after the child does.
ProcessOutcome run_with_timeout(ChildCommand command, bool capture_output, std::chrono::nanoseconds limit,
                                const std::atomic<bool>& stop) {
    SpawnActions sa;
    posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
    Fd out_read, out_write, err_read, err_write;
    if (capture_output) {
        int p[2];
        // Close-on-exec keeps the original pipe descriptors out of the child; the copies that dup2
        // makes on 1 and 2 lose that flag and survive. A child holding a spare write end would
        // delay the end of its own output.
        if (::pipe2(p, O_CLOEXEC) != 0) return RunError{system_error(errno)};
        out_read = Fd(p[0]);
        out_write = Fd(p[1]);
        if (::pipe2(p, O_CLOEXEC) != 0) return RunError{system_error(errno)};
        err_read = Fd(p[0]);
        err_write = Fd(p[1]);
        posix_spawn_file_actions_adddup2(&sa.actions, out_write.fd, 1);
        posix_spawn_file_actions_adddup2(&sa.actions, err_write.fd, 2);
    } else {
        posix_spawn_file_actions_addopen(&sa.actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&sa.actions, 2, "/dev/null", O_WRONLY, 0);
    }
    if (command.working_folder)
        posix_spawn_file_actions_addchdir_np(&sa.actions, command.working_folder->c_str());

    std::vector<std::string> argv_text;
    argv_text.push_back(command.program);
    // The raw flag plays no part here: arguments are passed as an array, so there is no command
    // line to quote.
    for (const ChildArg& a : command.args) argv_text.push_back(a.text);
    std::vector<char*> argv;
    // Pointers are taken only after argv_text is complete, because growing the vector would move
    // the strings and leave the pointers dangling.
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = child_environment(command.env);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // A name without a slash is looked up on PATH; anything else is used as a path.
    const bool bare = command.program.find('/') == std::string::npos;
    int rc = command.program.empty()
                 ? ENOENT
                 : bare ? ::posix_spawnp(&pid, command.program.c_str(), &sa.actions, nullptr, argv.data(), envp.data())
                        : ::posix_spawn(&pid, command.program.c_str(), &sa.actions, nullptr, argv.data(), envp.data());
    if (rc != 0) return RunError{system_error(rc)};
    // From here the child side holds the only write ends. If these stayed open, the readers would
    // never reach the end of their pipes.
    out_write.reset();
    err_write.reset();

    TextFuture out_text, err_text;
    if (capture_output) {
        try {
            // Release comes after the thread has started: if starting it throws, out_read still
            // owns the descriptor and closes it.
            out_text = start_reader(out_read.fd);
            out_read.release();
            err_text = start_reader(err_read.fd);
            err_read.release();
        } catch (const std::system_error& e) {
            // Without its readers the child could block on a full pipe, so it is ended rather than
            // left running.
            kill_and_reap(pid);
            return RunError{system_error(e.code().value())};
        }
    }

    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        // Exit is checked before the stop flag and the deadline, so a child that has already ended
        // is reported as finished even when its time is up too.
        pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got < 0) {
            if (errno == EINTR) continue;
            return RunError{system_error(errno)};
        }
        if (got == pid) {
            // Death by a signal is reported the way shells do it: signal 9 gives 128 + 9 = 137.
            int32_t code = WIFEXITED(status) ? WEXITSTATUS(status)
                           : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                                 : 1;
            Finished f;
            f.code = code;
            f.stdout_text = take_text(out_text);
            f.stderr_text = take_text(err_text);
            return f;
        }
        if (stop.load()) {
            kill_and_reap(pid);
            return Stopped{};
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill_and_reap(pid);
            return TimedOut{};
        }
        // Bounds the polling cost; an exit or a stop request may be noticed about 40 ms late.
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
}

#else  // _WIN32

namespace {

// The first call measures and the second one fills. Empty text returns early because the
// conversion treats a length of zero as an error.
std::wstring wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
    return w;
}

// Sole owner of a Windows handle. Both null and INVALID_HANDLE_VALUE count as nothing to close,
// since CreateFileW reports failure with the latter.
struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE v) : h(v) {}
    Handle(Handle&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
        reset();
        h = std::exchange(o.h, nullptr);
        return *this;
    }
    ~Handle() { reset(); }
    void reset() {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = nullptr;
    }
    HANDLE release() { return std::exchange(h, nullptr); }
};

// The environment block: this process's variables with `added` put in.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& added) {
    std::vector<std::wstring> vars;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        // The system's block is a run of zero-terminated strings closed by an empty one, so the
        // walk stops at an entry that starts with a zero.
        for (wchar_t* p = block; *p; p += wcslen(p) + 1) vars.emplace_back(p);
        FreeEnvironmentStringsW(block);
    }
    for (const auto& [n, v] : added) {
        std::wstring name = wide(n), entry = wide(n + "=" + v);
        bool found = false;
        // Windows variable names ignore case, so "Path" is replaced by an added "PATH". Testing
        // for the equals sign right after the name keeps "PATHEXT" from matching.
        for (std::wstring& e : vars)
            if (e.size() > name.size() && e[name.size()] == L'=' &&
                CompareStringOrdinal(e.data(), static_cast<int>(name.size()), name.data(),
                                     static_cast<int>(name.size()), TRUE) == CSTR_EQUAL) {
                e = entry;
                found = true;
            }
        if (!found) vars.push_back(entry);
    }
    std::wstring out;
    for (const std::wstring& e : vars) {
        out += e;
        out.push_back(L'\0');
    }
    // This extra zero closes the block; the one pushed in the loop only ends a single variable.
    out.push_back(L'\0');
    return out;
}

// Reading ends when the last write end closes and ReadFile fails. The thread closes the handle
// itself, so the caller must release its copy.
TextFuture start_reader(HANDLE pipe) {
    return start_reader_with([pipe] {
        std::string bytes;
        char buf[65536];
        DWORD got = 0;
        while (ReadFile(pipe, buf, sizeof buf, &got, nullptr) && got > 0) bytes.append(buf, got);
        CloseHandle(pipe);
        return bytes;
    });
}

// Call this directly after the failing function, since a later system call may overwrite the last
// error.
RunError last_run_error() { return RunError{system_error(static_cast<int>(GetLastError()))}; }

// Termination is only requested by the first call, so the wait makes sure the process is gone
// before the caller goes on.
void terminate_and_wait(HANDLE process) {
    TerminateProcess(process, 1);
    WaitForSingleObject(process, INFINITE);
}

}  // namespace

ProcessOutcome run_with_timeout(ChildCommand command, bool capture_output, std::chrono::nanoseconds limit,
                                const std::atomic<bool>& stop) {
    // Handles made with these attributes can be inherited, which is required of every handle named
    // in the list below.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                               nullptr));
    if (null_in.h == INVALID_HANDLE_VALUE) return last_run_error();
    Handle out_read, out_write, err_read, err_write;
    if (capture_output) {
        HANDLE r, w;
        if (!CreatePipe(&r, &w, &inherit, 0)) return last_run_error();
        out_read = Handle(r);
        out_write = Handle(w);
        if (!CreatePipe(&r, &w, &inherit, 0)) return last_run_error();
        err_read = Handle(r);
        err_write = Handle(w);
        // The read ends stay with the parent, so their inherit flag is taken off again.
        SetHandleInformation(out_read.h, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(err_read.h, HANDLE_FLAG_INHERIT, 0);
    } else {
        out_write = Handle(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                       OPEN_EXISTING, 0, nullptr));
        if (out_write.h == INVALID_HANDLE_VALUE) return last_run_error();
        HANDLE dup = nullptr;
        // Standard error gets a duplicate, because two owners of one handle would close it twice.
        DuplicateHandle(GetCurrentProcess(), out_write.h, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS);
        err_write = Handle(dup);
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = null_in.h;
    si.StartupInfo.hStdOutput = out_write.h;
    si.StartupInfo.hStdError = err_write.h;
    // Only these three handles go to the child.
    HANDLE handles[3] = {null_in.h, out_write.h, err_write.h};
    SIZE_T attr_size = 0;
    // This call is expected to fail: it only stores the needed buffer size in attr_size.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<char> attr_buf(attr_size);
    si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    if (!InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &attr_size)) return last_run_error();
    // The list keeps a pointer to `handles` rather than a copy, so the array has to live until the
    // list is deleted.
    UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles,
                              nullptr, nullptr);

    std::wstring program = wide(command.program);
    std::wstring line = wide(windows_command_line(command));
    std::wstring env = environment_block(command.env);
    std::wstring folder = command.working_folder ? wide(*command.working_folder) : std::wstring();
    // The environment block holds wide characters, which CreateProcessW has to be told; the other
    // flag makes it read the attribute list behind the startup info.
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    if (command.no_window) flags |= CREATE_NO_WINDOW;
    // A bare name is found by the system's search (the application name left out).
    const bool bare = command.program.find_first_of("\\/:") == std::string::npos;
    PROCESS_INFORMATION pi{};
    // The command line is passed as writable memory because CreateProcessW may modify it.
    // Inheritance must be on for the handle list to take effect.
    BOOL ok = CreateProcessW(bare ? nullptr : program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, env.data(),
                             command.working_folder ? folder.c_str() : nullptr, &si.StartupInfo, &pi);
    DeleteProcThreadAttributeList(si.lpAttributeList);
    if (!ok) return last_run_error();
    Handle process(pi.hProcess), thread(pi.hThread);
    // As long as the parent holds a write end, ReadFile in the readers cannot see the end of the
    // output.
    out_write.reset();
    err_write.reset();

    TextFuture out_text, err_text;
    if (capture_output) {
        try {
            out_text = start_reader(out_read.h);
            out_read.release();
            err_text = start_reader(err_read.h);
            err_read.release();
        } catch (const std::system_error& e) {
            terminate_and_wait(process.h);
            return RunError{system_error(e.code().value())};
        }
    }

    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // A wait of zero only polls. It is a clearer test than the exit code, because a process
        // may itself exit with the value that means "still active".
        DWORD waited = WaitForSingleObject(process.h, 0);
        if (waited == WAIT_FAILED) return last_run_error();
        if (waited == WAIT_OBJECT_0) {
            DWORD code = 0;
            if (!GetExitCodeProcess(process.h, &code)) return last_run_error();
            Finished f;
            // Codes with the top bit set turn negative: 0xC0000005 becomes -1073741819.
            f.code = static_cast<int32_t>(code);
            f.stdout_text = take_text(out_text);
            f.stderr_text = take_text(err_text);
            return f;
        }
        if (stop.load()) {
            terminate_and_wait(process.h);
            return Stopped{};
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            terminate_and_wait(process.h);
            return TimedOut{};
        }
        Sleep(40);
    }
}

#endif

}  // namespace kivoro::core
