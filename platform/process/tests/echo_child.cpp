// Test child: prints "A <hex>" for each argument as program_arguments gives
// it, on Windows also "W <hex>" for each argument wmain got, then
// "E <hex>" for KIVORO_ECHO_VAR and "D <hex>" for its working folder.
// Arguments "exit=N" and "sleep" make it end with N or wait a minute first.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "kivoro/process/process.hpp"
#include "kivoro/text/utf16.hpp"

namespace {

void print(char kind, const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string line(1, kind);
    line += ' ';
    for (unsigned char c : bytes) {
        line += digits[c >> 4];
        line += digits[c & 15];
    }
    std::printf("%s\n", line.c_str());
}

int run(const std::vector<std::string>& args) {
    int code = 0;
    for (const std::string& a : args) {
        print('A', a);
        if (a.rfind("exit=", 0) == 0) code = std::atoi(a.c_str() + 5);
        if (a == "sleep") std::this_thread::sleep_for(std::chrono::minutes(1));
    }
#ifdef _WIN32
    const wchar_t* v = _wgetenv(L"KIVORO_ECHO_VAR");
    if (v) print('E', kivoro::text::from_wide_lossy(v));
#else
    if (const char* v = std::getenv("KIVORO_ECHO_VAR")) print('E', v);
#endif
    print('D', kivoro::text::path_display(std::filesystem::current_path()));
    std::fflush(stdout);
    return code;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    for (int i = 1; i < argc; ++i) print('W', kivoro::text::from_wide_lossy(argv[i]));
    return run(kivoro::process::program_arguments(0, nullptr));
}
#else
int main(int argc, char** argv) { return run(kivoro::process::program_arguments(argc, argv)); }
#endif
