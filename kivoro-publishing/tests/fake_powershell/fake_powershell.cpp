// A stand-in for Windows PowerShell in the recent-files tests (Windows only).
// Started as
//   powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand <script>
// it writes <script> (ASCII, as Base64 is) to %FAKE_POWERSHELL_LOG%, the bytes of the file
// %FAKE_POWERSHELL_OUTPUT% to its standard output, %FAKE_POWERSHELL_ERROR% to
// its standard error, and exits with the unsigned code %FAKE_POWERSHELL_EXIT%
// (0 when unset; 3221225477 is the code of an access violation). Other
// arguments: exit 64.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

namespace {

const wchar_t* variable(const wchar_t* name) { return ::_wgetenv(name); }

// The file's bytes to `out`, as they are.
void copy_file_to(const wchar_t* path, std::FILE* out) {
    std::FILE* in = ::_wfopen(path, L"rb");
    if (!in) return;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, in)) std::fwrite(buf, 1, n, out);
    std::fclose(in);
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    const wchar_t* fixed[] = {L"-NoProfile", L"-NonInteractive", L"-ExecutionPolicy", L"Bypass", L"-EncodedCommand"};
    if (!argv || argc != 7) return 64;
    for (int i = 0; i < 5; ++i)
        if (std::wcscmp(argv[i + 1], fixed[i]) != 0) return 64;
    if (const wchar_t* log = variable(L"FAKE_POWERSHELL_LOG")) {
        if (std::FILE* out = ::_wfopen(log, L"wb")) {
            for (const wchar_t* c = argv[6]; *c; ++c) std::fputc(*c < 0x80 ? static_cast<char>(*c) : '?', out);
            std::fclose(out);
        }
    }
    ::_setmode(::_fileno(stdout), _O_BINARY);
    if (const wchar_t* output = variable(L"FAKE_POWERSHELL_OUTPUT")) copy_file_to(output, stdout);
    std::fflush(stdout);
    if (const wchar_t* error = variable(L"FAKE_POWERSHELL_ERROR")) std::fputws(error, stderr);
    std::fflush(stderr);
    const wchar_t* exit_code = variable(L"FAKE_POWERSHELL_EXIT");
    ::ExitProcess(exit_code ? static_cast<UINT>(std::wcstoul(exit_code, nullptr, 10)) : 0);
}
