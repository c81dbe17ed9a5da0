// A stand-in for SketchUp with Gravlok in the upload tests. Started as
//   SketchUp.exe -RubyStartupArg gravlok:kivoro-upload <model>
// it appends one line to $FAKE_SKETCHUP_LOG ("args=<a>|<b>|<c>\tcwd=<folder>
// \tsources=<CALVORIN_KIVORO_SOURCES or (unset)>"), writes "<stem>.kskp" into
// the sources folder and exits 0. "$FAKE_SKETCHUP_MODES/<stem>.mode" changes
// that: "exit N", "hang", "crash" (SIGSEGV), "nowrite", "slow <ms>", or
// "grandchild" (leaves a process holding its output for 30 s).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    std::string args;
    for (int i = 1; i < argc; ++i) args += (i > 1 ? "|" : "") + std::string(argv[i]);
    const char* sources = std::getenv("CALVORIN_KIVORO_SOURCES");
    std::error_code ec;
    const std::string cwd = fs::current_path(ec).string();
    if (const char* log = std::getenv("FAKE_SKETCHUP_LOG")) {
        std::ofstream out(log, std::ios::app);
        out << "args=" << args << "\tcwd=" << cwd << "\tsources=" << (sources ? sources : "(unset)") << "\n";
    }
    if (argc != 4 || std::strcmp(argv[1], "-RubyStartupArg") != 0 || std::strcmp(argv[2], "gravlok:kivoro-upload") != 0)
        return 64;
    const fs::path model = argv[3];
    const std::string stem = model.stem().string();

    std::string mode;
    if (const char* modes = std::getenv("FAKE_SKETCHUP_MODES")) {
        std::ifstream in(fs::path(modes) / (stem + ".mode"));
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
    if (word == "hang")
        for (;;) ::pause();
    if (word == "crash") {
        ::signal(SIGSEGV, SIG_DFL);
        ::raise(SIGSEGV);
    }
    if (word == "slow") {
        int ms = 0;
        words >> ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    if (word == "grandchild" && ::fork() == 0) {
        ::sleep(30);
        _exit(0);
    }
    if (word == "nowrite" || !sources) return 0;

    std::ifstream in(model, std::ios::binary);
    if (!in) return 66;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream out(fs::path(sources) / (stem + ".kskp"), std::ios::binary | std::ios::trunc);
    out << "uploaded from " << model.string() << "\n" << bytes;
    return out ? 0 : 74;
}
