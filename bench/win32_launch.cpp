// The Windows installed start's floor: a bare launcher that starts the
// trivial window (kivoro-win32-window.exe, beside it) as a process of its
// own with its standard streams, waits for it and ends with its exit code.
// It links the system's kernel32 alone, so its start less the window's is
// what a launcher's second process costs on this system.
#include <windows.h>

#include <cwchar>

int main() {
    wchar_t path[MAX_PATH + 64];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return 1;
    wchar_t* slash = std::wcsrchr(path, L'\\');
    if (!slash) return 1;
    std::wcscpy(slash + 1, L"kivoro-win32-window.exe");
    wchar_t line[MAX_PATH + 72];
    std::swprintf(line, sizeof line / sizeof line[0], L"\"%ls\"", path);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(path, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 1;
    CloseHandle(pi.hThread);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}
