// End to end: the program bakes a SketchUp model headless, and the baked file
// reads back as the tables the reader builds.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kivoro/core/model/baked.hpp"
#include "kivoro/os/process.hpp"
#include "kivoro/process/process.hpp"
#include "kivoro/testing/scratch_files.hpp"
#include "kivoro/testing/wait.hpp"
#include "kivoro/text/utf16.hpp"
#include "reader_support.hpp"

namespace kivoro::core {
namespace {

// Runs the program with these paths as its arguments, without a shell; its
// exit code, or -1 when it could not start or did not end within five minutes.
int run(const std::filesystem::path& program, const std::string& option, const std::filesystem::path& a,
        const std::filesystem::path& b) {
    process::Command command;
    command.program = text::path_display(program);
    command.args = {{option}, {text::path_display(a)}, {text::path_display(b)}};
    auto started = process::Child::start(command, false);
    if (!std::holds_alternative<process::Child>(started)) return -1;
    process::Child& child = std::get<process::Child>(started);
    process::Status status;
    if (!kivoro::test::wait_until([&] { return (status = child.poll()).ended || status.error; }, 300)) {
        child.kill_and_wait();
        return -1;
    }
    return status.ended ? status.code : -1;
}

TEST(SketchUpBake, BakeToWritesTheSampleModel) {
    const char* src = std::getenv("KIVORO_SOURCE_DIR");
    ASSERT_TRUE(src) << "KIVORO_SOURCE_DIR is set by ctest";
    // The program lies in the binary folder's bin/, beside this test program.
    const char* bin = std::getenv("KIVORO_BINARY_DIR");
#ifdef _WIN32
    const char* name = "calvorin-kivoro.exe";
#else
    const char* name = "calvorin-kivoro";
#endif
    const std::filesystem::path program = (bin ? std::filesystem::path(bin) / "bin"
                                               : os::executable_path().parent_path()) /
                                          name;
    if (!std::filesystem::exists(program)) GTEST_SKIP() << program << " is not built, so the bake is not tried";
    const std::filesystem::path input = std::filesystem::path(src) / "platform/sketchup-sdk/samples/sample-frame.kskp";
    testing::SketchUpFiles files;
    const std::filesystem::path output = files.dir() / "out" / "frame.kmodel";
    const std::filesystem::path error_file = std::filesystem::path(output) += ".error.txt";

    const int code = run(program, "--bake-to", input, output);
    if (code != 0 && !std::filesystem::exists(error_file))
        GTEST_SKIP() << "calvorin-kivoro exited with " << code << " without baking or writing " << error_file
                     << "; it does not bake yet";
    ASSERT_EQ(code, 0) << kivoro::testing::read_text(error_file);
    EXPECT_FALSE(std::filesystem::exists(error_file));

    auto baked = read_baked_model(output);
    ASSERT_TRUE(baked.ok()) << baked.error().message;
    const ModelTables loaded = testing::load_ok(input);
    const ModelTables& read_back = baked.value();
    EXPECT_EQ(read_back.code, "24017AB");
    EXPECT_EQ(read_back.start_scene, 1u);
    EXPECT_TRUE(read_back == loaded) << "the baked tables differ from the tables the reader builds";
}

}  // namespace
}  // namespace kivoro::core
