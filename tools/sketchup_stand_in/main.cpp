// A stand-in for SketchUp with Gravlok, as far as the publisher's upload
// needs it, for the app's upload tests on Linux and Windows (test code, never
// shipped). Copied into a test's folder and started as
//   SketchUp.exe -RubyStartupArg gravlok:kivoro-upload <model>
// it copies the model's bytes unchanged into $CALVORIN_KIVORO_SOURCES as
// "<stem>.kskp" and exits 0. When a file "hang-<stem>" lies beside it, it
// writes "running-<stem>" there instead and stays open for 60 s (until it is
// closed). Other arguments exit 64, a model it cannot read 66, a copy it
// cannot write 74.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <shellapi.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kivoro/os/process.hpp"

namespace fs = std::filesystem;

namespace {

// The arguments after the program's name, as paths (UTF-16 on Windows).
std::vector<fs::path> arguments([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
    std::vector<fs::path> out;
#ifdef _WIN32
    int count = 0;
    if (wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count)) {
        for (int i = 1; i < count; ++i) out.emplace_back(wide[i]);
        ::LocalFree(wide);
    }
#else
    for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
#endif
    return out;
}

std::optional<fs::path> sources_folder() {
#ifdef _WIN32
    std::vector<wchar_t> buf(32768);
    const DWORD n = ::GetEnvironmentVariableW(L"CALVORIN_KIVORO_SOURCES", buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0 || n >= buf.size()) return std::nullopt;
    return fs::path(std::wstring(buf.data(), n));
#else
    const char* v = std::getenv("CALVORIN_KIVORO_SOURCES");
    return v ? std::optional<fs::path>(v) : std::nullopt;
#endif
}

// `prefix` and then `name`, one file name.
fs::path prefixed(const char* prefix, const fs::path& name) {
    fs::path out = prefix;
    out += name;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = arguments(argc, argv);
    if (args.size() != 3 || args[0] != "-RubyStartupArg" || args[1] != "gravlok:kivoro-upload") return 64;
    const fs::path& model = args[2];
    const fs::path beside = kivoro::os::executable_path().parent_path();
    const fs::path stem = model.stem();
    std::error_code ec;
    if (fs::exists(beside / prefixed("hang-", stem), ec)) {
        std::ofstream(beside / prefixed("running-", stem)) << "open\n";
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 0;
    }
    const auto sources = sources_folder();
    if (!sources) return 0;
    std::ifstream in(model, std::ios::binary);
    if (!in) return 66;
    std::ofstream out(*sources / fs::path(stem).concat(".kskp"), std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    return out ? 0 : 74;
}
