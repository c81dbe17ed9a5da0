/*
 * Starts and watches child processes through CreateProcessW and a process handle. Child::start
 * converts the texts to UTF-16, opens the three standard handles, names them in an attribute list
 * so that no others are inherited, and creates the process. The local Handle objects close what
 * they hold on every return; on success the read ends are released from them into the Child's
 * pipes, while the write ends close, so that Pipe::read_all can reach the end. Child keeps the
 * process handle until it is destroyed or assigned over, so poll can be asked again after the end.
 */
#ifdef _WIN32

#include "kivoro/process/process.hpp"

#include <windows.h>
#include <shellapi.h>

#include "kivoro/text/utf16.hpp"

namespace kivoro::process {
namespace {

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
        // Both null and INVALID_HANDLE_VALUE stand for no handle, since CreateFileW reports
        // failure with the second and other calls use the first.
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = nullptr;
    }
    HANDLE release() { return std::exchange(h, nullptr); }
    bool ok() const { return h && h != INVALID_HANDLE_VALUE; }
};

int last_error() { return static_cast<int>(GetLastError()); }

// UTF-8 as wide text; false when it is not valid UTF-8.
bool widen(std::string_view utf8, std::wstring& out) {
    auto wide = text::to_wide(utf8);
    if (wide.ok()) {
        out = std::move(wide.value());
        return true;
    }
    return false;
}


}  // namespace

std::optional<std::wstring> environment_block(const std::vector<std::pair<std::string, std::string>>& added) {
    std::vector<std::wstring> vars;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (wchar_t* p = block; *p; p += wcslen(p) + 1) vars.emplace_back(p);
        FreeEnvironmentStringsW(block);
    }
    for (const auto& [n, v] : added) {
        std::wstring name, entry;
        if (!widen(n, name) || !widen(n + "=" + v, entry)) return std::nullopt;
        bool found = false;
        // The length and the '=' are checked before the names are compared, so PATH does not match
        // PATHEXT=...: its character at index 4 is E. An entry put in by an earlier pair is found
        // too, so the last of two equal names wins.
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
    out.push_back(L'\0');
    return out;
}

Pipe::Pipe(Pipe&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
Pipe& Pipe::operator=(Pipe&& other) noexcept {
    if (this != &other) {
        if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}
Pipe::~Pipe() {
    if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
}

std::string Pipe::read_all() {
    std::string bytes;
    char buf[65536];
    DWORD got = 0;
    // When the last write end is closed ReadFile fails, which is the usual way out of this loop;
    // any other failure also ends it with the bytes read so far.
    while (handle_ && ReadFile(static_cast<HANDLE>(handle_), buf, sizeof buf, &got, nullptr) && got > 0)
        bytes.append(buf, got);
    if (handle_) CloseHandle(static_cast<HANDLE>(std::exchange(handle_, nullptr)));
    return bytes;
}

std::variant<Child, int> Child::start(const Command& command, bool capture_output) {
    std::wstring program, line, folder;
    std::optional<std::wstring> env = environment_block(command.env);
    // The texts are all converted before any handle is opened, so a bad one fails without touching
    // the system's objects.
    if (!widen(command.program, program) || !widen(windows_command_line(command), line) || !env ||
        (command.working_folder && !widen(*command.working_folder, folder)))
        return static_cast<int>(ERROR_NO_UNICODE_TRANSLATION);
    if (command.program.empty()) return static_cast<int>(ERROR_FILE_NOT_FOUND);

    // Handles named in the attribute list below must be inheritable, hence TRUE here; this also
    // makes the read ends inheritable at first.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle null_in(
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
    if (!null_in.ok()) return last_error();
    Handle out_read, out_write, err_read, err_write;
    if (capture_output) {
        HANDLE r, w;
        if (!CreatePipe(&r, &w, &inherit, 0)) return last_error();
        out_read = Handle(r);
        out_write = Handle(w);
        if (!CreatePipe(&r, &w, &inherit, 0)) return last_error();
        err_read = Handle(r);
        err_write = Handle(w);
        // The attribute list already keeps the read ends from this child; clearing the flag also
        // keeps them from a process started elsewhere in this program with inheritance on.
        SetHandleInformation(out_read.h, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(err_read.h, HANDLE_FLAG_INHERIT, 0);
    } else {
        // This process's own stream, as an inheritable copy, or the null device.
        auto stream = [&](DWORD which, Handle& to) -> int {
            // The stream is duplicated, not passed on, because it may not be inheritable and
            // because `to` closes what it holds: this process's own handle must stay open. A
            // missing stream, or one that cannot be duplicated, falls through to the null device.
            HANDLE own = command.own_streams ? GetStdHandle(which) : nullptr;
            HANDLE dup = nullptr;
            if (own && own != INVALID_HANDLE_VALUE &&
                DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
                to = Handle(dup);
                return 0;
            }
            to = Handle(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                    0, nullptr));
            return to.ok() ? 0 : last_error();
        };
        if (const int code = stream(STD_OUTPUT_HANDLE, out_write)) return code;
        if (const int code = stream(STD_ERROR_HANDLE, err_write)) return code;
    }

    STARTUPINFOEXW si{};
    // The size is that of the extended structure, which goes together with
    // EXTENDED_STARTUPINFO_PRESENT below.
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = null_in.h;
    si.StartupInfo.hStdOutput = out_write.h;
    si.StartupInfo.hStdError = err_write.h;
    // Only these three handles go to the child.
    HANDLE handles[3] = {null_in.h, out_write.h, err_write.h};
    SIZE_T attr_size = 0;
    // This first call is expected to fail; it is made for the buffer size it stores in attr_size.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<char> attr_buf(attr_size);
    si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    if (!InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &attr_size)) return last_error();
    // The list keeps a pointer to `handles` and does not copy it, so the array has to live until
    // the list is deleted.
    if (!UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles,
                                   nullptr, nullptr)) {
        const int code = last_error();
        DeleteProcThreadAttributeList(si.lpAttributeList);
        return code;
    }

    DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    if (command.no_window) flags |= CREATE_NO_WINDOW;
    // A bare name is found by the system's search (the application name left out).
    const bool bare = command.program.find_first_of("\\/:") == std::string::npos;
    PROCESS_INFORMATION pi{};
    // Inheritance must be on for the handle list to work. CreateProcessW may write into the
    // command line, so it gets the string's own buffer and not a constant. With a null application
    // name it takes the quoted program from the start of that line.
    const BOOL ok = CreateProcessW(bare ? nullptr : program.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                                   env->data(), command.working_folder ? folder.c_str() : nullptr, &si.StartupInfo,
                                   &pi);
    // Read before the cleanup, whose calls could change the last error.
    const int code = last_error();
    DeleteProcThreadAttributeList(si.lpAttributeList);
    if (!ok) return code;
    // The thread handle is not used here; leaving it open would leak one handle for each child.
    CloseHandle(pi.hThread);

    Child child;
    child.process_ = pi.hProcess;
    if (capture_output) {
        child.out_.emplace(Pipe());
        child.out_->handle_ = out_read.release();
        child.err_.emplace(Pipe());
        child.err_->handle_ = err_read.release();
    }
    return child;
}

Child::Child(Child&& other) noexcept
    : out_(std::move(other.out_)), err_(std::move(other.err_)), process_(std::exchange(other.process_, nullptr)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // Closing the handle does not end the process: a child that was held here runs on.
        if (process_) CloseHandle(static_cast<HANDLE>(process_));
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
        process_ = std::exchange(other.process_, nullptr);
    }
    return *this;
}

Child::~Child() {
    if (process_) CloseHandle(static_cast<HANDLE>(process_));
}

Status Child::poll() {
    Status s;
    if (!process_) {
        s.error = ERROR_INVALID_HANDLE;
        return s;
    }
    // The wait, not the exit code, decides whether the child has ended: a running process reads as
    // STILL_ACTIVE (259), and a child may also exit with 259. On a timeout the default Status,
    // still running, is returned.
    const DWORD waited = WaitForSingleObject(static_cast<HANDLE>(process_), 0);
    if (waited == WAIT_FAILED) {
        s.error = last_error();
    } else if (waited == WAIT_OBJECT_0) {
        DWORD code = 0;
        if (!GetExitCodeProcess(static_cast<HANDLE>(process_), &code)) {
            s.error = last_error();
        } else {
            s.ended = true;
            // Codes above the int32_t range turn negative: 0xC0000005 reads as -1073741819.
            s.code = static_cast<int32_t>(code);
        }
    }
    return s;
}

void Child::kill_and_wait() {
    if (!process_) return;
    // TerminateProcess only asks for the end and returns at once, so the wait below is what makes
    // the child gone. A later poll reads code 1, unless the child had already ended by itself.
    TerminateProcess(static_cast<HANDLE>(process_), 1);
    WaitForSingleObject(static_cast<HANDLE>(process_), INFINITE);
}

std::optional<Pipe> Child::take_output() { return std::exchange(out_, std::nullopt); }
std::optional<Pipe> Child::take_errors() { return std::exchange(err_, std::nullopt); }

std::vector<std::string> program_arguments(int, char**) {
    std::vector<std::string> args;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) return args;
    for (int i = 1; i < count; ++i) args.push_back(text::from_wide_lossy(wide[i]));
    // The pointers and texts are one block, so a single free is enough, after the last one has
    // been converted.
    LocalFree(wide);
    return args;
}

std::optional<std::filesystem::path> system_program(std::string_view file_name) {
    wchar_t folder[MAX_PATH + 1] = {};
    const UINT n = GetSystemDirectoryW(folder, MAX_PATH + 1);
    // On success n is the length without the NUL; when the buffer is too small it is the size
    // needed, which is above MAX_PATH.
    if (n == 0 || n > MAX_PATH) return std::nullopt;
    auto name = text::path_from_utf8(file_name);
    if (!name.ok()) return std::nullopt;
    return std::filesystem::path(std::wstring(folder, n)) / name.value();
}

}  // namespace kivoro::process

#endif
