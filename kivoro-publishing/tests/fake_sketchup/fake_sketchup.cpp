// A stand-in for SketchUp with Gravlok in the upload tests. Started as
//   SketchUp.exe -RubyStartupArg gravlok:kivoro-upload <model>
// it appends one line to $FAKE_SKETCHUP_LOG ("args=<a>|<b>|<c>\tcwd=<folder>
// \tsources=<CALVORIN_KIVORO_SOURCES or (unset)>"), copies the model's bytes
// unchanged into the sources folder as "<stem>.kskp" and exits 0.
// "$FAKE_SKETCHUP_MODES/<stem>.mode" changes that: "exit N", "hang" (writes
// "<stem>.running" beside the mode file, then stays open until it is ended,
// a minute at most, and exits 1),
// "crash" (SIGSEGV; on Windows the exit code of an access violation),
// "nowrite", "slow <ms>", or "grandchild" (leaves a process holding its
// output for 30 s). Texts are UTF-8 on every system.
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string text_of(const fs::path& p) {
    std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

#ifdef _WIN32
std::string utf8_of(const std::wstring& w) { return text_of(fs::path(w)); }
std::optional<fs::path> path_variable(const wchar_t* name) {
    const wchar_t* v = ::_wgetenv(name);
    return v ? std::optional<fs::path>(fs::path(v)) : std::nullopt;
}
#else
std::optional<fs::path> path_variable(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<fs::path>(fs::path(v)) : std::nullopt;
}
#endif

}  // namespace

int main([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
    // The arguments as paths and as UTF-8 texts.
    std::vector<fs::path> paths;
    std::vector<std::string> texts;
#ifdef _WIN32
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    for (int i = 1; wide && i < count; ++i) {
        paths.emplace_back(wide[i]);
        texts.push_back(utf8_of(wide[i]));
    }
    if (texts.size() == 1 && texts[0] == "--hold") {  // the grandchild
        ::Sleep(30000);
        return 0;
    }
    const auto sources = path_variable(L"CALVORIN_KIVORO_SOURCES");
    const auto log = path_variable(L"FAKE_SKETCHUP_LOG");
    const auto modes = path_variable(L"FAKE_SKETCHUP_MODES");
#else
    for (int i = 1; i < argc; ++i) {
        paths.emplace_back(argv[i]);
        texts.emplace_back(argv[i]);
    }
    const auto sources = path_variable("CALVORIN_KIVORO_SOURCES");
    const auto log = path_variable("FAKE_SKETCHUP_LOG");
    const auto modes = path_variable("FAKE_SKETCHUP_MODES");
#endif
    std::string args;
    for (std::size_t i = 0; i < texts.size(); ++i) args += (i ? "|" : "") + texts[i];
    std::error_code ec;
    const std::string cwd = text_of(fs::current_path(ec));
    if (log) {
        std::ofstream out(*log, std::ios::app | std::ios::binary);
        out << "args=" << args << "\tcwd=" << cwd << "\tsources=" << (sources ? text_of(*sources) : "(unset)") << "\n";
    }
    if (texts.size() != 3 || texts[0] != "-RubyStartupArg" || texts[1] != "gravlok:kivoro-upload") return 64;
    const fs::path model = paths[2];
    const fs::path stem = model.stem();

    std::string mode;
    if (modes) {
        std::ifstream in(*modes / fs::path(stem).concat(".mode"));
        std::getline(in, mode);
    }
    std::istringstream words(mode);
    std::string word;
    words >> word;
    if (word == "exit") {
        int code = 0;
        words >> code;
        return code;
    }
    if (word == "hang") {
        if (modes) std::ofstream(*modes / fs::path(stem).concat(".running")) << "open\n";
        std::this_thread::sleep_for(std::chrono::seconds(60));  // until it is ended, or a minute
        return 1;
    }
    if (word == "crash") {
#ifdef _WIN32
        ::ExitProcess(0xC0000005u);  // without a crash dialog
#else
        ::signal(SIGSEGV, SIG_DFL);
        ::raise(SIGSEGV);
#endif
    }
    if (word == "slow") {
        int ms = 0;
        words >> ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    if (word == "grandchild") {
#ifdef _WIN32
        wchar_t self[MAX_PATH];
        ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring line = L"\"" + std::wstring(self) + L"\" --hold";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
            ::CloseHandle(pi.hThread);
            ::CloseHandle(pi.hProcess);
        }
#else
        if (::fork() == 0) {
            ::sleep(30);
            _exit(0);
        }
#endif
    }
    if (word == "nowrite" || !sources) return 0;

    std::ifstream in(model, std::ios::binary);
    if (!in) return 66;
    std::ofstream out(*sources / fs::path(stem).concat(".kskp"), std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    return out ? 0 : 74;
}
