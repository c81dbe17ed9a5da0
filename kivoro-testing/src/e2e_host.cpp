// The system forms of the end-to-end host fixture (kivoro/testing/e2e_host.hpp):
// first what both share, then the POSIX form (fork/exec of sh, a finger pipe,
// xdotool and import on the test program's own Xvfb), then the Windows form
// (CreateProcessW with a finger pipe, the window found by process id,
// SendInput, and import through a Unix child under Wine).
#include "kivoro/testing/e2e_host.hpp"

#include <algorithm>
#include <cstring>

#include "kivoro/env/environment.hpp"
#include "kivoro/os/process.hpp"
#include "kivoro/process/process.hpp"
#include "kivoro/testing/service_path.hpp"
#include "kivoro/text/utf16.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kivoro::test {
namespace fs = std::filesystem;

// ---------------------------------------------------------------- both forms

uint32_t e2e_detail::own_process_id() { return os::current_process_id(); }

// Commands built by this fixture are read by a Unix shell, so a path placed in one must be the
// Unix name. On POSIX that is the path's own text; under Wine the Windows path would mean nothing
// to /bin/sh.
std::string e2e_detail::shell_path(const fs::path& path) { return kivoro::testing::service_side_path(path); }

// The host is ended before its folder goes, so it no longer writes there or holds files open. An
// empty root_ means there is no folder to delete, and the error_code form of remove_all reports a
// failure without throwing from the destructor.
E2eHost::~E2eHost() {
    kill_now();
    if (!root_.empty()) {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
}

#ifndef _WIN32
// ---------------------------------------------------------------- POSIX

namespace {

// Without a newline, find gives npos and substr returns the whole text. With "123\n456\n", as a
// window search may print, the result is "123".
std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// The exit status of a shell command with its standard output in `out`
// (-1 when it did not end normally).
int run_status(const std::string& command, std::string* out) {
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    // The output is read to its end even when `out` is null; otherwise a command that prints a lot
    // could block on a full pipe or be ended by SIGPIPE when the pipe closes.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        if (out) out->append(buf, n);
    const int status = ::pclose(p);
    // An end by signal has no exit status, so it becomes -1, the same as a shell that could not be
    // started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each pair is quoted as one word and followed by a space, so the result can stand directly
// between `env` and the program; an empty list gives empty text.
std::string env_words(const std::vector<std::pair<std::string, std::string>>& env) {
    std::string words;
    for (const auto& [name, value] : env) words += e2e_detail::quoted(name + "=" + value) + " ";
    return words;
}

std::string command_words(const fs::path& program, const std::vector<std::string>& args) {
    std::string words = e2e_detail::quoted(core::path_text(program));
    for (const auto& a : args) words += " " + e2e_detail::quoted(a);
    return words;
}

}  // namespace

// A successful command without output gives an empty string, which still counts as a value; the
// yes-or-no callers rely on this and ask only has_value(). The output of a failed command is
// dropped.
std::optional<std::string> e2e_detail::run(const std::string& command) {
    std::string out;
    if (run_status(command, &out) != 0) return std::nullopt;
    return out;
}

const std::string& XvfbEnvironment::display() {
    // Created at the first request and kept for later ones. The process id in the folder name
    // keeps test programs that run at the same time apart.
    if (!xvfb_) xvfb_.emplace(fs::temp_directory_path() / ("kivoro-e2e-xvfb-" + std::to_string(::getpid())));
    return xvfb_->name();
}

struct E2eHost::Native {
    // -1 means there is no host. The methods that signal or wait check for this first, because
    // kill() and waitpid() take -1 as "every process allowed" and "any child".
    pid_t pid = -1;
    int fingers = -1;  // the host's standard input
    // Closing the write end is what gives the host end of file on its standard input. Resetting to
    // -1 makes a second call harmless: the number may by then belong to another open file.
    void close_fingers() {
        if (fingers >= 0) ::close(fingers);
        fingers = -1;
    }
};

E2eHost::E2eHost() : native_(std::make_unique<Native>()) {}

std::optional<std::string> E2eHost::missing_tool() {
    // `command -v` fails for a tool that is not found, and the first such tool is named. Its
    // output is discarded, so success shows up as an empty but present string.
    for (const char* tool : {"xdotool", "import"})
        if (!e2e_detail::run(std::string("command -v ") + tool + " >/dev/null")) return tool;
    return std::nullopt;
}

void E2eHost::add_system_folders() {
    // These pairs become arguments of `env` in launch() and run_again(), so they change the
    // child's environment and leave the test program's own untouched.
    env_.insert(env_.end(), {{"DISPLAY", display_},
                             {"HOME", core::path_text(root_ / "home")},
                             {"XDG_DATA_HOME", core::path_text(root_ / "data")},
                             {"XDG_CONFIG_HOME", core::path_text(root_ / "config")}});
}

// Must stay the same folder as XDG_DATA_HOME in add_system_folders().
fs::path E2eHost::roaming() const { return root_ / "data"; }

// A zenity that answers once the test writes the chosen path.
void E2eHost::add_file_dialog_stand_in() {
    const fs::path stand_ins = root_ / "stand-ins", answer = stand_ins / "answer";
    fs::create_directories(stand_ins);
    // An answer left from before would be returned by the script at once, without waiting for the
    // test.
    fs::remove(answer);
    {
        std::ofstream z(stand_ins / "zenity");
        // `-s` holds only for a file with content, so the script keeps waiting while the answer is
        // absent or still empty, looking every 50 ms.
        z << "#!/bin/sh\nwhile [ ! -s " << e2e_detail::quoted(core::path_text(answer))
          << " ]; do sleep 0.05; done\ncat " << e2e_detail::quoted(core::path_text(answer)) << "\n";
    }
    // A file made through ofstream has no execute permission, and without it the script could not
    // be run as a command.
    fs::permissions(stand_ins / "zenity", fs::perms::owner_all);
    env_.emplace_back("PATH", core::path_text(stand_ins) + ":" + e2e_detail::env_or("PATH", "/usr/bin:/bin"));
}

bool E2eHost::answer_file_dialog(const std::string& path) {
    // The temporary stream is flushed and closed at the end of this statement, so the answer is on
    // disk before the method returns.
    std::ofstream(root_ / "stand-ins" / "answer") << path << "\n";
    return fs::exists(root_ / "stand-ins" / "zenity");
}

bool E2eHost::launch(const std::vector<std::string>& args) {
    // `exec` replaces the shell with `env`, which in turn becomes the program. The pid from fork()
    // is therefore the host's own, as find_window(), close() and kill_now() need; without it they
    // could reach only the shell.
    const std::string cmd = "exec env " + env_words(env_) + command_words(program_, args) + " 2>" +
                            e2e_detail::quoted(core::path_text(log_));
    native_->close_fingers();
    int fingers[2] = {-1, -1};
    // O_CLOEXEC closes both pipe ends at exec, while the dup2 copy on standard input stays open.
    // If the host inherited the write end, it would hold its own input open and never see end of
    // file.
    if (::pipe2(fingers, O_CLOEXEC) != 0) return false;
    ::signal(SIGPIPE, SIG_IGN);  // a host that ended fails the write, not the test program
    native_->pid = ::fork();
    if (native_->pid == 0) {
        ::dup2(fingers[0], STDIN_FILENO);
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fingers[0]);
    // Stored before the fork result is checked, so that the failure branch can release it through
    // close_fingers().
    native_->fingers = fingers[1];
    if (native_->pid < 0) {
        native_->close_fingers();
        return false;
    }
    // True means that the fork worked. A program that cannot be found shows only later, as the
    // child's exit status 127.
    return true;
}

namespace {
// A failed xdotool call and one that prints nothing both give an empty string, so the callers have
// one case to handle.
std::string xdo(const std::string& display, const std::string& args) {
    return e2e_detail::run("DISPLAY=" + e2e_detail::quoted(display) + " xdotool " + args + " 2>/dev/null").value_or("");
}
bool xdo_ok(const std::string& display, const std::string& args) {
    return e2e_detail::run("DISPLAY=" + e2e_detail::quoted(display) + " xdotool " + args + " >/dev/null 2>&1")
        .has_value();
}
}  // namespace

// xdotool prints one window id per line and the first is taken. The text is empty until the host
// shows a window, so a caller can poll this.
std::string E2eHost::find_window() const {
    return first_line(xdo(display_, "search --onlyvisible --pid " + std::to_string(native_->pid)));
}

// write() may take only part of the text: of 10 bytes with 4 accepted, the next round sends the
// other 6 from offset 4. A closed pipe or an ended host gives false, as SIGPIPE is ignored since
// launch().
bool E2eHost::write_fingers(const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = native_->fingers < 0 ? -1 : ::write(native_->fingers, text.data() + at, text.size() - at);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

bool E2eHost::move_pointer(int x, int y) {
    (void)xdo_ok(display_, "windowfocus --sync " + window_);
    // The coordinates count from the window's top left corner. Only the move decides the result;
    // that of the focus request before it is ignored.
    return xdo_ok(display_, "mousemove --window " + window_ + " " + std::to_string(x) + " " + std::to_string(y));
}
bool E2eHost::move_pointer_by(int dx, int dy) {
    // The `--` ends the options, so that a negative distance such as -5 is not read as one.
    return xdo_ok(display_, "mousemove_relative -- " + std::to_string(dx) + " " + std::to_string(dy));
}
bool E2eHost::press(int button) { return xdo_ok(display_, "mousedown " + std::to_string(button)); }
bool E2eHost::release(int button) { return xdo_ok(display_, "mouseup " + std::to_string(button)); }

bool E2eHost::type(const std::string& text) {
    (void)xdo_ok(display_, "windowfocus --sync " + window_);
    // Quoting keeps spaces and shell characters in the text as one argument, and the delay leaves
    // 20 ms between key strokes.
    return xdo_ok(display_, "type --delay 20 " + e2e_detail::quoted(text));
}
bool E2eHost::key(const std::string& name) {
    (void)xdo_ok(display_, "windowfocus --sync " + window_);
    return xdo_ok(display_, "key " + e2e_detail::quoted(name));
}
bool E2eHost::key_down(const std::string& name) {
    (void)xdo_ok(display_, "windowfocus --sync " + window_);
    return xdo_ok(display_, "keydown " + e2e_detail::quoted(name));
}
bool E2eHost::key_up(const std::string& name) { return xdo_ok(display_, "keyup " + e2e_detail::quoted(name)); }

bool E2eHost::screenshot(const fs::path& png) const {
    return e2e_detail::run("DISPLAY=" + e2e_detail::quoted(display_) + " import -window root " +
                           e2e_detail::quoted(core::path_text(png)))
        .has_value();
}
bool E2eHost::screenshot_window(const fs::path& png) const {
    return e2e_detail::run("DISPLAY=" + e2e_detail::quoted(display_) + " import -window " + window_ + " " +
                           e2e_detail::quoted(core::path_text(png)))
        .has_value();
}

std::string E2eHost::window_title() const { return first_line(xdo(display_, "getwindowname " + window_)); }

std::optional<std::array<int, 2>> E2eHost::window_size() const {
    const std::string geometry = xdo(display_, "getwindowgeometry " + window_);
    const auto at = geometry.find("Geometry: ");
    std::array<int, 2> size{};
    // The offset 10 is the length of "Geometry: ". From "Geometry: 1280x720" sscanf reads 1280 and
    // 720; fewer than two numbers, or no such line, gives no size.
    if (at == std::string::npos || std::sscanf(geometry.c_str() + at + 10, "%dx%d", &size[0], &size[1]) != 2)
        return std::nullopt;
    return size;
}

int E2eHost::close(double seconds) {
    if (native_->pid <= 0) return -1;
    const std::string bin = e2e_detail::env_or("KIVORO_BINARY_DIR");
    (void)e2e_detail::run("DISPLAY=" + e2e_detail::quoted(display_) + " " +
                          e2e_detail::quoted(bin + "/bin/kivoro-close-window") + " " + window_);
    int status = 0;
    // With WNOHANG, waitpid() returns 0 while the host still runs and its pid once it has ended
    // and been collected. After a time-out the pid is kept, so kill_now() can still end the host.
    if (!wait_until([&] { return ::waitpid(native_->pid, &status, WNOHANG) == native_->pid; }, seconds)) return -1;
    // A collected pid may be given to another process, so it must not be signalled or waited for
    // again.
    native_->pid = -1;
    // The pipe is closed only after the host has ended, so end of file on its input is not what
    // makes it quit during an orderly close.
    native_->close_fingers();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int E2eHost::run_again(const std::vector<std::string>& args, const fs::path& log, double, const std::string& program) {
    // A given name is looked for beside the host program; an empty one runs the host program
    // itself a second time.
    const fs::path run = program.empty() ? program_ : program_.parent_path() / program;
    return run_status("env " + env_words(env_) + command_words(run, args) + " </dev/null 2>" +
                          (log.empty() ? std::string("/dev/null") : e2e_detail::quoted(core::path_text(log))),
                      nullptr);
}

// A result of 0 means that the child exists and has not ended yet.
bool E2eHost::running() { return native_->pid > 0 && ::waitpid(native_->pid, nullptr, WNOHANG) == 0; }

// SIGKILL cannot be caught, so the blocking wait that follows ends and also collects the child.
// Clearing the pid lets the destructor call this again after a test already did.
void E2eHost::kill_now() {
    native_->close_fingers();
    if (native_->pid <= 0) return;
    ::kill(native_->pid, SIGKILL);
    ::waitpid(native_->pid, nullptr, 0);
    native_->pid = -1;
}

#else
// ---------------------------------------------------------------- Windows

namespace {

// The fixture's own texts are UTF-8 (an invalid one becomes empty).
std::wstring wide(const std::string& utf8) {
    auto converted = text::to_wide(utf8);
    return converted.ok() ? std::move(converted.value()) : std::wstring();
}

// Wine's own conversion between Windows and Unix names (none outside Wine).
template <typename Fn>
Fn wine_function(const char* name) {
    // Null where kernel32 does not export the name, as on Windows itself, so callers must test the
    // result before calling it.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(::GetProcAddress(::GetModuleHandleW(L"kernel32"), name)));
}

std::optional<std::wstring> dos_path_of(const std::string& unix_path) {
    using ToDos = wchar_t*(__cdecl*)(const char*);
    // Looked up once, at the first call, and kept for the life of the program.
    static const auto to_dos = wine_function<ToDos>("wine_get_dos_file_name");
    wchar_t* dos = to_dos ? to_dos(unix_path.c_str()) : nullptr;
    if (!dos) return std::nullopt;
    // Wine allocates the name on the process heap, so it is copied here and then released with
    // HeapFree.
    std::wstring out = dos;
    ::HeapFree(::GetProcessHeap(), 0, dos);
    return out;
}

// Owns one handle and closes it on leaving the scope. It cannot be copied, since two owners would
// close the same handle twice.
struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    // CreateFileW reports failure as INVALID_HANDLE_VALUE, other calls as null; folding both into
    // null leaves one test for callers.
    explicit Handle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    void reset(HANDLE handle = nullptr) {
        if (h) ::CloseHandle(h);
        h = handle;
    }
};

// Starts `line` with the three standard handles given (inherited, with
// nothing else); the process handle, or none.
HANDLE start_process(const wchar_t* application, std::wstring line, const std::wstring* env, HANDLE in, HANDLE out,
                     HANDLE err, DWORD* pid = nullptr) {
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err;
    HANDLE handles[3] = {in, out, err};
    // A handle may stand only once in the list of inherited handles, or the process is not
    // created. When output and errors share one handle, the count is 2 and the repeated third
    // entry is left out.
    const DWORD count = err == out ? 2 : 3;
    // The sizing call that follows is expected to fail: it only writes the number of bytes the
    // attribute list needs into `size`.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> buffer(size);
    si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
    if (!::InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size)) return nullptr;
    PROCESS_INFORMATION pi{};
    // The list keeps a pointer to `handles` and not a copy, so both the array and `buffer` must
    // live until CreateProcessW has returned.
    BOOL ok = ::UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                          count * sizeof(HANDLE), nullptr, nullptr);
    if (ok)
        ok = ::CreateProcessW(application, line.data(), nullptr, nullptr, TRUE,
                              CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                              env ? const_cast<wchar_t*>(env->c_str()) : nullptr, nullptr, &si.StartupInfo, &pi);
    ::DeleteProcThreadAttributeList(si.lpAttributeList);
    if (!ok) return nullptr;
    ::CloseHandle(pi.hThread);
    if (pid) *pid = pi.dwProcessId;
    // The caller owns this handle and must close it; the thread handle has already been closed
    // here.
    return pi.hProcess;
}

// The inherit list in start_process() works only with handles that are themselves inheritable, so
// those meant for a child are created with these attributes.
SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};

HANDLE null_device(DWORD access) {
    return ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0, nullptr);
}

// A file the child writes its errors to, readable while it does.
HANDLE log_file(const fs::path& path) {
    // CREATE_ALWAYS empties an existing log. The sharing flags let the test read or delete the
    // file while the child still has it open.
    return ::CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A program of the build's bin/ by its file name.
fs::path exe(fs::path program) { return program += ".exe"; }

std::wstring command_line(const fs::path& program, const std::vector<std::string>& args) {
    process::Command c;
    c.program = core::path_text(program);
    for (const auto& a : args) c.args.push_back({a});
    return wide(process::windows_command_line(c));
}

// Reads back the decimal handle text that find_window() gives. Empty text becomes 0, a null
// window.
HWND window_of(const std::string& id) {
    return reinterpret_cast<HWND>(static_cast<uintptr_t>(std::strtoull(id.c_str(), nullptr, 10)));
}

// Makes the window the one the keyboard goes to and waits until it is.
void focus(HWND hwnd) {
    ::SetForegroundWindow(hwnd);
    (void)wait_until([&] { return ::GetForegroundWindow() == hwnd; }, 10);
}

bool send(std::vector<INPUT> inputs) {
    // SendInput returns how many events it inserted; a smaller number means some were refused. It
    // says nothing about whether the window has handled them yet.
    return ::SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)) == inputs.size();
}

INPUT mouse_input(DWORD flags) {
    INPUT in{};
    // The distances stay zero, so a MOUSEEVENTF_MOVE made here moves the pointer by nothing and
    // merely produces the event.
    in.type = INPUT_MOUSE;
    in.mi.dwFlags = flags;
    return in;
}

// The pointer put at a screen point, with a move event there for the window.
bool pointer_to(POINT p) { return ::SetCursorPos(p.x, p.y) && send({mouse_input(MOUSEEVENTF_MOVE)}); }

DWORD button_flag(int button, bool down) {
    // The numbers are those of X: 2 is the middle button and 3 the right one. Others, 1 included,
    // count as the left.
    switch (button) {
    case 2: return down ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP;
    case 3: return down ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP;
    default: return down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
    }
}

// "ctrl+Print" as its parts: {"ctrl", "Print"}.
std::vector<std::string> key_parts(const std::string& name) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(name);
    while (std::getline(in, part, '+'))
        if (!part.empty()) parts.push_back(part);
    return parts;
}

// The virtual key of an X key name; 0 for one this fixture does not know.
WORD virtual_key(const std::string& name) {
    static const std::pair<const char*, WORD> named[] = {
        {"Return", VK_RETURN}, {"Escape", VK_ESCAPE},  {"Tab", VK_TAB},      {"BackSpace", VK_BACK},
        {"Delete", VK_DELETE}, {"Print", VK_SNAPSHOT}, {"ctrl", VK_CONTROL}, {"shift", VK_SHIFT},
        {"alt", VK_MENU},      {"Left", VK_LEFT},      {"Right", VK_RIGHT},  {"Up", VK_UP},
        {"Down", VK_DOWN},     {"Home", VK_HOME},      {"End", VK_END},      {"space", VK_SPACE}};
    for (const auto& [n, vk] : named)
        if (name == n) return vk;
    // Windows gives letters and digits the code of their upper-case ASCII character, so "a" and
    // "A" both become 0x41. Shift has to be named as a part of its own, as in "shift+a".
    if (name.size() == 1 && std::isalnum(static_cast<unsigned char>(name[0])))
        return static_cast<WORD>(std::toupper(static_cast<unsigned char>(name[0])));
    return 0;
}

INPUT key_input(WORD vk, bool down) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.wScan = static_cast<WORD>(::MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
    in.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
    // These keys share scan codes with the numeric keypad and are told apart by the extended flag.
    // VK_PRIOR to VK_DOWN is an unbroken range: page up, page down, end, home and the four arrows.
    if (vk == VK_SNAPSHOT || vk == VK_DELETE || (vk >= VK_PRIOR && vk <= VK_DOWN))
        in.ki.dwFlags |= KEYEVENTF_EXTENDEDKEY;
    return in;
}

// The keys of "ctrl+Print" going down (modifiers first) or up (last key first).
std::optional<std::vector<INPUT>> key_inputs(const std::string& name, bool down) {
    std::vector<INPUT> inputs;
    for (const auto& part : key_parts(name)) {
        const WORD vk = virtual_key(part);
        // One unknown part rejects the whole combination before anything is sent, so no modifier
        // is left held down.
        if (!vk) return std::nullopt;
        inputs.push_back(key_input(vk, down));
    }
    // For "ctrl+Print" the keys go down as ctrl, Print and come up as Print, ctrl.
    if (!down) std::reverse(inputs.begin(), inputs.end());
    return inputs;
}

// A visible top-level window of process `pid` other than `except`; none yet.
HWND visible_window_of(DWORD pid, HWND except = nullptr) {
    // EnumWindows takes a plain function pointer, which rules out a capturing lambda; the search
    // state travels through the LPARAM instead.
    struct Search {
        DWORD pid;
        HWND except;
        HWND found = nullptr;
    } search{pid, except};
    ::EnumWindows(
        [](HWND hwnd, LPARAM data) -> BOOL {
            auto* s = reinterpret_cast<Search*>(data);
            DWORD owner = 0;
            ::GetWindowThreadProcessId(hwnd, &owner);
            // TRUE asks for the next window and FALSE ends the search, so the first match is the
            // one returned.
            if (owner != s->pid || hwnd == s->except || !::IsWindowVisible(hwnd)) return TRUE;
            s->found = hwnd;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Text as key strokes of its UTF-16 units (the window's text input takes them).
std::vector<INPUT> text_inputs(const std::string& text) {
    std::vector<INPUT> inputs;
    // Each UTF-16 unit gives a press and a release. A character outside the basic plane is two
    // units and so takes four events.
    for (wchar_t unit : wide(text))
        for (DWORD up : {DWORD{0}, DWORD{KEYEVENTF_KEYUP}}) {
            INPUT in{};
            in.type = INPUT_KEYBOARD;
            // With KEYEVENTF_UNICODE the scan code field carries the character itself and the
            // virtual key stays 0, so the text does not depend on the keyboard layout.
            in.ki.wScan = unit;
            in.ki.dwFlags = KEYEVENTF_UNICODE | up;
            inputs.push_back(in);
        }
    return inputs;
}

}  // namespace

std::optional<std::string> e2e_detail::run(const std::string& command) {
    // The counter and the process id together give each call its own folder.
    static int runs = 0;
    const fs::path dir = fs::temp_directory_path() /
                         ("kivoro-e2e-run-" + std::to_string(own_process_id()) + "-" + std::to_string(++runs));
    std::error_code ec;
    // A folder left by an earlier process with the same id could hold an old status file, which
    // would end the wait below at once.
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    const std::string out = shell_path(dir / "out"), status = shell_path(dir / "status");
    {
        // Binary mode keeps the line ends as "\n"; a carriage return would become part of the
        // shell's words.
        std::ofstream script(dir / "run.sh", std::ios::binary);
        // The parentheses run the command in a subshell, so an `exit` inside it does not skip the
        // status line. The status is written under another name and then renamed: the waiting side
        // sees either no file or a complete one, never an empty one that would read as 0.
        script << "( " << command << "\n) >" << quoted(out) << "\necho $? >" << quoted(status + ".tmp") << " && mv "
               << quoted(status + ".tmp") << " " << quoted(status) << "\n";
    }
    const auto sh = dos_path_of("/bin/sh");
    if (!sh) return std::nullopt;
    Handle in(null_device(GENERIC_READ)), sink(null_device(GENERIC_WRITE));
    // Wine starts a Unix child without a handle of it (CreateProcessW says
    // ERROR_INVALID_HANDLE) and so without its exit code: the script writes
    // its status to a file, which is what is waited for.
    Handle child(start_process(sh->c_str(),
                               L"/bin/sh " + wide(process::quote_windows_argument(shell_path(dir / "run.sh"))), nullptr,
                               in.h, sink.h, sink.h));
    std::optional<std::string> result;
    // The output counts only if the status file appears within 120 seconds and holds 0; a failure
    // and a time-out both give none.
    if (wait_until([&] { return fs::exists(dir / "status"); }, 120.0) &&
        std::strtol(kivoro::testing::read_text(dir / "status").c_str(), nullptr, 10) == 0)
        result = kivoro::testing::read_text(dir / "out");
    fs::remove_all(dir, ec);
    return result;
}

const std::string& XvfbEnvironment::display() {
    // No server is started here: the display is the one the test program's own environment names,
    // or empty text without one.
    if (wine_display_.empty()) wine_display_ = env::environment_text("DISPLAY").value_or("");
    return wine_display_;
}

namespace {
constexpr const wchar_t* kUserKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr const wchar_t* kCacheKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
}  // namespace

// One registry value as it was before redirect() changed it. When `existed` is false there was
// nothing to put back, and restore() deletes the value instead.
struct ShellFolders::Saved {
    const wchar_t* key = nullptr;
    std::wstring name;
    DWORD type = 0;
    std::vector<BYTE> data;
    bool existed = false;
};

ShellFolders::ShellFolders() = default;
ShellFolders::~ShellFolders() { restore(); }

void ShellFolders::redirect(const wchar_t* name, const fs::path& folder) {
    const std::wstring value = folder.wstring();
    for (const wchar_t* key_name : {kUserKey, kCacheKey}) {
        HKEY key = nullptr;
        if (::RegCreateKeyExW(HKEY_CURRENT_USER, key_name, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr,
                              &key, nullptr) != ERROR_SUCCESS)
            continue;
        // This reaches saved_ only after the new value has been written, so restore() leaves alone
        // what was not changed.
        Saved saved;
        saved.key = key_name;
        saved.name = name;
        DWORD size = 0;
        // The first query gives only the size and the second fills the buffer made to fit it.
        if (::RegQueryValueExW(key, name, nullptr, &saved.type, nullptr, &size) == ERROR_SUCCESS) {
            saved.data.resize(size);
            saved.existed = ::RegQueryValueExW(key, name, nullptr, &saved.type, saved.data.data(), &size) ==
                            ERROR_SUCCESS;
        }
        // The size is in bytes and includes the terminating null: a path of 4 characters takes (4
        // + 1) * 2 = 10 bytes.
        if (::RegSetValueExW(key, name, 0, key_name == kUserKey ? REG_EXPAND_SZ : REG_SZ,
                             reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS)
            saved_.push_back(std::move(saved));
        ::RegCloseKey(key);
    }
}

void ShellFolders::restore() {
    // Newest first, so repeated redirects unwind correctly. If A was replaced by B and then by C,
    // the saved values are A and B; writing B and then A ends at the original.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        HKEY key = nullptr;
        if (::RegOpenKeyExW(HKEY_CURRENT_USER, it->key, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) continue;
        if (it->existed)
            ::RegSetValueExW(key, it->name.c_str(), 0, it->type, it->data.data(), static_cast<DWORD>(it->data.size()));
        else ::RegDeleteValueW(key, it->name.c_str());
        ::RegCloseKey(key);
    }
    // With the list empty, a further call does nothing, as when the destructor follows an explicit
    // restore().
    saved_.clear();
}

struct E2eHost::Native {
    HANDLE process = nullptr;
    DWORD pid = 0;
    HANDLE fingers = nullptr;  // the host's standard input
    // Destroyed together with the fixture, which puts the user's registry values back.
    ShellFolders folders;
    void close_fingers() {
        if (fingers) ::CloseHandle(fingers);
        fingers = nullptr;
    }
    void close_process() {
        if (process) ::CloseHandle(process);
        process = nullptr;
    }
};

E2eHost::E2eHost() : native_(std::make_unique<Native>()) {}

std::optional<std::string> E2eHost::missing_tool() {
    // This one command tests the whole chain: Wine's path conversion, the Unix shell child and the
    // tool itself. Outside Wine, run() gives none and the tool is reported as missing.
    if (!e2e_detail::run("command -v import >/dev/null")) return "import (a Unix /bin/sh child reaching ImageMagick)";
    return std::nullopt;
}

void E2eHost::add_system_folders() {
    // The known folders (roaming data, pictures) below the host's home.
    const fs::path home = root_ / "home";
    fs::create_directories(home / "AppData" / "Roaming");
    fs::create_directories(home / "Pictures");
    // Undoes an earlier call first, so that the values saved next are the user's own and not a
    // previous redirect.
    native_->folders.restore();
    native_->folders.redirect(L"AppData", roaming());
    native_->folders.redirect(L"My Pictures", home / "Pictures");
    env_.insert(env_.end(), {{"USERPROFILE", core::path_text(home)}, {"HOME", core::path_text(home)}});
}

fs::path E2eHost::roaming() const { return root_ / "home" / "AppData" / "Roaming"; }

// The system's own dialog is what the host opens.
void E2eHost::add_file_dialog_stand_in() {}

bool E2eHost::answer_file_dialog(const std::string& path) {
    // The dialog: the host's other visible window, given the keyboard; the
    // name goes into its file name field, which has the focus, and Enter takes it.
    HWND dialog = nullptr;
    // The main window is excluded, so the wait ends at another visible window of the host, or
    // after wait_until's default of 60 seconds.
    if (!wait_until([&] { return (dialog = visible_window_of(native_->pid, window_of(window_))) != nullptr; }))
        return false;
    focus(dialog);
    std::vector<INPUT> inputs = text_inputs(path);
    // Enter is added to the same batch as the name. SendInput does not let other input in between
    // the events of one call.
    inputs.push_back(key_input(VK_RETURN, true));
    inputs.push_back(key_input(VK_RETURN, false));
    return send(std::move(inputs));
}

bool E2eHost::launch(const std::vector<std::string>& args) {
    native_->close_fingers();
    native_->close_process();
    HANDLE read_end = nullptr, write_end = nullptr;
    // Both ends are created inheritable, though the host needs only the read end; the flag is
    // taken off the write end below, or the host would keep its own input open.
    if (!::CreatePipe(&read_end, &write_end, &inheritable, 0)) return false;
    // Closes this process's copy of the read end on every return. With the host then its only
    // holder, a write after the host has ended fails.
    Handle in(read_end);
    // Stored at once, so the early returns below leave it to a later close_fingers().
    native_->fingers = write_end;
    ::SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
    Handle log(log_file(log_));
    if (!log.h) return false;
    const auto env = process::environment_block(env_);
    if (!env) return false;
    // The pid recorded here is what find_window() matches windows against, while the handle serves
    // waiting and ending the process.
    native_->process = start_process(exe(program_).wstring().c_str(), command_line(exe(program_), args), &*env, in.h,
                                     log.h, log.h, &native_->pid);
    return native_->process != nullptr;
}

std::string E2eHost::find_window() const {
    const HWND found = visible_window_of(native_->pid);
    // The handle travels as decimal text, so window_ has the same form on both systems;
    // window_of() turns it back.
    return found ? std::to_string(reinterpret_cast<uintptr_t>(found)) : std::string();
}

bool E2eHost::write_fingers(const std::string& text) {
    DWORD written = 0;
    return native_->fingers &&
           ::WriteFile(native_->fingers, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size();
}

bool E2eHost::move_pointer(int x, int y) {
    const HWND hwnd = window_of(window_);
    focus(hwnd);
    POINT p{x, y};
    // The point counts from the client area's corner and is converted to the screen: with that
    // corner at (100, 50), the point (10, 20) becomes (110, 70).
    return ::ClientToScreen(hwnd, &p) && pointer_to(p);
}
bool E2eHost::move_pointer_by(int dx, int dy) {
    POINT p{};
    return ::GetCursorPos(&p) && pointer_to({p.x + dx, p.y + dy});
}
bool E2eHost::press(int button) { return send({mouse_input(button_flag(button, true))}); }
bool E2eHost::release(int button) { return send({mouse_input(button_flag(button, false))}); }

bool E2eHost::type(const std::string& text) {
    focus(window_of(window_));
    return send(text_inputs(text));
}
// If the press fails, no release is sent.
bool E2eHost::key(const std::string& name) { return key_down(name) && key_up(name); }
bool E2eHost::key_down(const std::string& name) {
    focus(window_of(window_));
    auto inputs = key_inputs(name, true);
    return inputs && send(std::move(*inputs));
}
bool E2eHost::key_up(const std::string& name) {
    auto inputs = key_inputs(name, false);
    return inputs && send(std::move(*inputs));
}

bool E2eHost::screenshot(const fs::path& png) const {
    return e2e_detail::run("DISPLAY=" + e2e_detail::quoted(display_) + " import -window root " +
                           e2e_detail::quoted(e2e_detail::shell_path(png)))
        .has_value();
}
bool E2eHost::screenshot_window(const fs::path& png) const {
    // The X window Wine draws the window's client area in.
    const HWND hwnd = window_of(window_);
    const auto x_window = reinterpret_cast<uintptr_t>(::GetPropW(hwnd, L"__wine_x11_client_window"));
    if (x_window != 0)
        return e2e_detail::run("DISPLAY=" + e2e_detail::quoted(display_) + " import -window " +
                               std::to_string(x_window) + " " + e2e_detail::quoted(e2e_detail::shell_path(png)))
            .has_value();
    // Without that property the client area is cut out of a picture of the whole display. A client
    // area of 800 by 600 at (100, 50) gives "800x600+100+50", and +repage drops the offset from
    // the saved image.
    RECT r{};
    POINT at{0, 0};
    if (!::GetClientRect(hwnd, &r) || !::ClientToScreen(hwnd, &at)) return false;
    return e2e_detail::run("DISPLAY=" + e2e_detail::quoted(display_) + " import -window root -crop " +
                           std::to_string(r.right) + "x" + std::to_string(r.bottom) + "+" + std::to_string(at.x) + "+" +
                           std::to_string(at.y) + " +repage " + e2e_detail::quoted(e2e_detail::shell_path(png)))
        .has_value();
}

std::string E2eHost::window_title() const {
    const HWND hwnd = window_of(window_);
    // The extra character is room for the terminating null GetWindowTextW writes; the length it
    // returns leaves that out, so the resize cuts it off again.
    std::wstring title(static_cast<size_t>(::GetWindowTextLengthW(hwnd)) + 1, L'\0');
    title.resize(static_cast<size_t>(::GetWindowTextW(hwnd, title.data(), static_cast<int>(title.size()))));
    return text::from_wide_lossy(title);
}

std::optional<std::array<int, 2>> E2eHost::window_size() const {
    RECT r{};
    if (!::GetClientRect(window_of(window_), &r)) return std::nullopt;
    // A client rectangle starts at (0, 0), so its right and bottom edges are the width and height.
    return std::array<int, 2>{static_cast<int>(r.right), static_cast<int>(r.bottom)};
}

int E2eHost::close(double seconds) {
    if (!native_->process) return -1;
    ::PostMessageW(window_of(window_), WM_CLOSE, 0, 0);
    // The limit is passed in milliseconds, so 1.5 seconds becomes 1500. After a time-out the
    // process handle is kept, and running() and kill_now() still work.
    if (::WaitForSingleObject(native_->process, static_cast<DWORD>(seconds * 1000)) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    const bool known = ::GetExitCodeProcess(native_->process, &code);
    native_->close_process();
    native_->close_fingers();
    return known ? static_cast<int>(code) : -1;
}

int E2eHost::run_again(const std::vector<std::string>& args, const fs::path& log, double seconds,
                       const std::string& program) {
    const fs::path run = exe(program.empty() ? program_ : program_.parent_path() / program);
    Handle in(null_device(GENERIC_READ));
    // Without a log path the errors go to the null device.
    Handle err(log.empty() ? null_device(GENERIC_WRITE) : log_file(log));
    const auto env = process::environment_block(env_);
    if (!env) return -1;
    Handle child(start_process(run.wstring().c_str(), command_line(run, args), &*env, in.h, err.h, err.h));
    DWORD code = 0;
    // -1 covers a program that did not start, one that outlived the limit and one whose exit code
    // could not be read.
    if (!child.h || ::WaitForSingleObject(child.h, static_cast<DWORD>(seconds * 1000)) != WAIT_OBJECT_0 ||
        !::GetExitCodeProcess(child.h, &code))
        return -1;
    return static_cast<int>(code);
}

// A process handle becomes signalled when the process ends, so a wait of zero length that times
// out means it is still running.
bool E2eHost::running() { return native_->process && ::WaitForSingleObject(native_->process, 0) == WAIT_TIMEOUT; }

void E2eHost::kill_now() {
    native_->close_fingers();
    // TerminateProcess only begins the end, so up to 30 seconds are allowed for the process to be
    // gone; files it still held open would keep the destructor from deleting the folder.
    if (!native_->process) return;
    ::TerminateProcess(native_->process, 1);
    ::WaitForSingleObject(native_->process, 30000);
    native_->close_process();
}

#endif

}  // namespace kivoro::test
