#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kivoro/app/shell/headless_bake.hpp"
#include "kivoro/core/model/baked.hpp"
#include "kivoro/testing/scratch_files.hpp"

namespace kivoro::app {
namespace {
namespace fs = std::filesystem;

core::ModelTables minimal_model() {
    core::ModelTables m;
    m.scenes.push_back(core::Scene{"Model", std::nullopt, {1}});
    m.tags.push_back(core::Tag{"Untagged", std::nullopt, true});
    core::ModelObject root;
    root.name = "root";
    root.kind = core::ObjectKind::Root;
    m.objects.push_back(root);
    m.object_hidden_bits = {0};
    m.vertices.resize(3);
    m.indices = {0, 1, 2};
    return m;
}

using kivoro::testing::read_text;

struct HeadlessBake : ::testing::Test {
    fs::path dir = fs::temp_directory_path() / ("kivoro-bake-" + std::to_string(::getpid()));
    fs::path input = dir / "in.kmodel";
    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir);
        ASSERT_TRUE(std::holds_alternative<std::monostate>(core::write_baked_model(minimal_model(), input)));
    }
    void TearDown() override { fs::remove_all(dir); }
    void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
};

// A failure whose report cannot be written either still says why, on standard error.
TEST_F(HeadlessBake, AnUnwritableReportGoesToStandardError) {
    write(dir / "a-file", "x");
    const std::string out = (dir / "a-file" / "out.kmodel").string();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_command_line_job(input.string(), out), 1);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.rfind("Could not bake " + input.string() + ": ", 0), 0u) << said;
    EXPECT_NE(said.find("The report " + out + ".error.txt could not be written either: "), std::string::npos) << said;
}

TEST_F(HeadlessBake, FailureWritesTheErrorFileAndSuccessRemovesIt) {
    const std::string out = (dir / "out.kmodel").string();
    const fs::path bad = dir / "bad.kmodel";
    write(bad, "CKMODEL2 and then something");
    EXPECT_EQ(run_command_line_job(bad.string(), out), 1);
    EXPECT_EQ(read_text(out + ".error.txt"),
              "Could not bake " + bad.string() + ": not a baked Calvorin Kivoro model, or an unsupported version\r\n");
    EXPECT_FALSE(fs::exists(out));

    EXPECT_EQ(run_command_line_job(input.string(), out), 0);
    EXPECT_FALSE(fs::exists(out + ".error.txt"));
    auto back = core::read_baked_model(out);
    ASSERT_TRUE(std::holds_alternative<core::ModelTables>(back));
    EXPECT_EQ(std::get<core::ModelTables>(back), minimal_model());
}

TEST_F(HeadlessBake, DamagedInputsEndWithTheirText) {
    std::string good = read_text(input);
    const std::pair<std::string, std::string> cases[] = {
        {"", "io: failed to fill whole buffer"},
        {good.substr(0, good.size() - 3), "io: failed to fill whole buffer"},
        {good.substr(0, 8) + std::string("\xff\xff\xff\x7f", 4) + std::string(64, '\0'),
         "io: failed to fill whole buffer"},
        {good.substr(0, 8) + std::string("\x05\0\0\0\x00\0\0\x02\x10", 9),
         "corrupt baked model: literal is out of bounds of the input"},
    };
    const std::string out = (dir / "o.kmodel").string();
    for (const auto& [bytes, text] : cases) {
        write(dir / "d.kmodel", bytes);
        EXPECT_EQ(run_command_line_job((dir / "d.kmodel").string(), out), 1);
        EXPECT_EQ(read_text(out + ".error.txt"),
                  "Could not bake " + (dir / "d.kmodel").string() + ": " + text + "\r\n");
    }
    EXPECT_EQ(run_command_line_job((dir / "absent.kmodel").string(), out), 1);
    EXPECT_EQ(read_text(out + ".error.txt"),
              "Could not bake " + (dir / "absent.kmodel").string() + ": io: No such file or directory\r\n");
}

// Runs the built program, so the whole command line path is covered.
TEST_F(HeadlessBake, TheProgramBakesIntoNewFolders) {
    const char* bin = std::getenv("KIVORO_BINARY_DIR");
    if (!bin) GTEST_SKIP() << "KIVORO_BINARY_DIR is not set";
    const fs::path program = fs::path(bin) / "bin" / "calvorin-kivoro";
    ASSERT_TRUE(fs::exists(program));
    const fs::path errors = dir / "stderr.txt";
    auto run = [&](std::vector<std::string> args) {
        pid_t pid = ::fork();
        if (pid == 0) {
            // In the test's folder, standard error into a file.
            if (::chdir(dir.c_str()) != 0 || !std::freopen(errors.c_str(), "w", stderr)) ::_exit(126);
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    const fs::path out = dir / "out" / "sub" / "x.kmodel";
    EXPECT_EQ(run({"--demo", "--bake-to", input.string(), out.string()}), 0);
    EXPECT_TRUE(std::holds_alternative<core::ModelTables>(core::read_baked_model(out)));

    write(dir / "junk.kmodel", std::string(100, 'j'));
    EXPECT_EQ(run({"--bake-to", (dir / "junk.kmodel").string(), out.string()}), 1);
    EXPECT_EQ(read_text(out.string() + ".error.txt"),
              "Could not bake " + (dir / "junk.kmodel").string() +
                  ": not a baked Calvorin Kivoro model, or an unsupported version\r\n");
    EXPECT_TRUE(std::holds_alternative<core::ModelTables>(core::read_baked_model(out)));  // the old bake stays

    // An output or input that reads as an option is refused with a sentence;
    // nothing named "--help" appears in the current folder.
    EXPECT_EQ(run({"--bake-to", input.string(), "--help"}), 1);
    EXPECT_EQ(read_text(errors), "Nothing was baked: the output \"--help\" begins with \"-\" and reads as an option "
                                 "(a file of that name is written ./--help).\n");
    EXPECT_EQ(run({"--bake-to", "-in.kmodel", "out.kmodel"}), 1);
    EXPECT_NE(read_text(errors).find("the input \"-in.kmodel\""), std::string::npos) << read_text(errors);
    for (const char* made : {"--help", "--help.error.txt", "out.kmodel", "out.kmodel.error.txt"})
        EXPECT_FALSE(fs::exists(dir / made)) << made;
}

}  // namespace
}  // namespace kivoro::app
