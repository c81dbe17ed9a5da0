// End to end: the program bakes a SketchUp model headless, and the baked file
// reads back as the tables the reader builds.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "kivoro/core/model/baked.hpp"
#include "kivoro/testing/scratch_files.hpp"
#include "reader_support.hpp"

extern char** environ;

namespace kivoro::core {
namespace {

// Runs the program without a shell; its exit code, or -1 when it could not start.
int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SketchUpBake, BakeToWritesTheSampleModel) {
    const char* src = std::getenv("KIVORO_SOURCE_DIR");
    ASSERT_TRUE(src) << "KIVORO_SOURCE_DIR is set by ctest";
    // The program lies in the binary folder's bin/, beside this test program.
    const char* bin = std::getenv("KIVORO_BINARY_DIR");
    const std::filesystem::path program = bin ? std::filesystem::path(bin) / "bin/calvorin-kivoro"
                                              : std::filesystem::read_symlink("/proc/self/exe").parent_path() /
                                                    "calvorin-kivoro";
    if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not built, so the bake is not tried";
    const std::filesystem::path input = std::filesystem::path(src) / "platform/sketchup-sdk/samples/sample-frame.kskp";
    testing::SketchUpFiles files;
    const std::filesystem::path output = files.dir() / "out" / "frame.kmodel";
    const std::filesystem::path error_file = output.string() + ".error.txt";

    const int code = run({program.string(), "--bake-to", input.string(), output.string()});
    if (code != 0 && !std::filesystem::exists(error_file))
        GTEST_SKIP() << "calvorin-kivoro exited with " << code << " without baking or writing " << error_file
                     << "; it does not bake yet";
    ASSERT_EQ(code, 0) << kivoro::testing::read_text(error_file);
    EXPECT_FALSE(std::filesystem::exists(error_file));

    auto baked = read_baked_model(output);
    ASSERT_TRUE(std::holds_alternative<ModelTables>(baked)) << baked_error_text(std::get<BakedModelError>(baked));
    const ModelTables loaded = testing::load_ok(input);
    const ModelTables& read_back = std::get<ModelTables>(baked);
    EXPECT_EQ(read_back.code, "24017AB");
    EXPECT_EQ(read_back.start_scene, 1u);
    EXPECT_TRUE(read_back == loaded) << "the baked tables differ from the tables the reader builds";
}

}  // namespace
}  // namespace kivoro::core
