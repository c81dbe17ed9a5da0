/*
 * Runs bakes without a window, first by calling run_command_line_job in the test's own process and
 * then by starting the built program as a child. Every test starts from a fresh folder holding one
 * valid baked model, and checks three things together: the exit code (0 or 1), the report named
 * after the output with ".error.txt" added, and whether the output reads back. A run refused for
 * its arguments is checked through standard error instead.
 */
#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "kivoro/app/shell/headless_bake.hpp"
#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/core/model/baked.hpp"
#include "kivoro/files/files.hpp"
#include "kivoro/publishing/proc.hpp"
#include "kivoro/os/process.hpp"
#include "kivoro/testing/scratch_files.hpp"
#include "kivoro/testing/text_files.hpp"

namespace kivoro::app {
namespace {
namespace fs = std::filesystem;

// Builds equal tables on every call, so a test can compare a bake it reads back with a new call
// instead of keeping the one SetUp wrote. The indices 0, 1, 2 must stay below the three vertices.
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

// The process id in the folder's name keeps test processes that run at the same time from deleting
// each other's files. Tests within one process use the same path one after another.
struct HeadlessBake : ::testing::Test {
    fs::path dir = fs::temp_directory_path() / ("kivoro-bake-" + std::to_string(os::current_process_id()));
    // Must stay declared after dir, because members are initialized in declaration order and this
    // one reads dir.
    fs::path input = dir / "in.kmodel";
    void SetUp() override {
        // Clears what a run that ended before TearDown may have left under a reused process id; a
        // folder that does not exist is no error here.
        fs::remove_all(dir);
        fs::create_directories(dir);
        ASSERT_TRUE(core::write_baked_model(minimal_model(), input).ok());
    }
    void TearDown() override { fs::remove_all(dir); }
    // Binary mode keeps the bytes exact on Windows. The temporary stream closes at the end of the
    // statement, so the file is complete before the next call reads it.
    void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
};

// A failure whose report cannot be written either still says why, on standard error.
TEST_F(HeadlessBake, AnUnwritableReportGoesToStandardError) {
    // A regular file stands where the output's folder would have to be, so neither the output nor
    // the report beside it can be created.
    write(dir / "a-file", "x");
    const std::string out = core::path_text(dir / "a-file" / "out.kmodel");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_command_line_job(core::path_text(input), out), 1);
    const std::string said = ::testing::internal::GetCapturedStderr();
    // rfind from position 0 matches only at the start, so this checks the prefix and leaves the
    // system's own reason after it open.
    EXPECT_EQ(said.rfind("Could not bake " + core::path_text(input) + ": ", 0), 0u) << said;
    EXPECT_NE(said.find("The report " + out + ".error.txt could not be written either: "), std::string::npos) << said;
}

TEST_F(HeadlessBake, FailureWritesTheErrorFileAndSuccessRemovesIt) {
    const std::string out = core::path_text(dir / "out.kmodel");
    const fs::path bad = dir / "bad.kmodel";
    write(bad, "CKMODEL2 and then something");
    EXPECT_EQ(run_command_line_job(core::path_text(bad), out), 1);
    EXPECT_EQ(read_text(out + ".error.txt"), "Could not bake " + core::path_text(bad) +
                                                 ": not a baked Calvorin Kivoro model, or an unsupported version\r\n");
    EXPECT_FALSE(fs::exists(out));

    // Uses the same output path as the failed run above, so there is a report to remove; without
    // that order the next check would prove nothing.
    EXPECT_EQ(run_command_line_job(core::path_text(input), out), 0);
    EXPECT_FALSE(fs::exists(out + ".error.txt"));
    auto back = core::read_baked_model(out);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), minimal_model());
}

TEST_F(HeadlessBake, DamagedInputsEndWithTheirText) {
    std::string good = read_text(input);
    // The last two cases keep the good file's first eight bytes, so they are refused for what
    // follows them and not as something other than a model. The explicit length 9 keeps the zero
    // bytes: without it the string would end after its first byte.
    const std::pair<std::string, std::string> cases[] = {
        {"", "io: failed to fill whole buffer"},
        {good.substr(0, good.size() - 3), "io: failed to fill whole buffer"},
        {good.substr(0, 8) + std::string("\xff\xff\xff\x7f", 4) + std::string(64, '\0'),
         "io: failed to fill whole buffer"},
        {good.substr(0, 8) + std::string("\x05\0\0\0\x00\0\0\x02\x10", 9),
         "corrupt baked model: literal is out of bounds of the input"},
    };
    const std::string out = core::path_text(dir / "o.kmodel");
    for (const auto& [bytes, text] : cases) {
        write(dir / "d.kmodel", bytes);
        EXPECT_EQ(run_command_line_job(core::path_text(dir / "d.kmodel"), out), 1);
        // An exact match also shows that each failure replaces the report of the case before it
        // and does not append to it.
        EXPECT_EQ(read_text(out + ".error.txt"),
                  "Could not bake " + core::path_text(dir / "d.kmodel") + ": " + text + "\r\n");
    }
    // The system's own text for a missing file.
#ifdef _WIN32
    const std::string absent = files::system_message(ERROR_FILE_NOT_FOUND);
#else
    const std::string absent = "No such file or directory";
#endif
    EXPECT_EQ(run_command_line_job(core::path_text(dir / "absent.kmodel"), out), 1);
    EXPECT_EQ(read_text(out + ".error.txt"),
              "Could not bake " + core::path_text(dir / "absent.kmodel") + ": io: " + absent + "\r\n");
}

// Runs the built program, so the whole command line path is covered.
TEST_F(HeadlessBake, TheProgramBakesIntoNewFolders) {
    const char* bin = std::getenv("KIVORO_BINARY_DIR");
    if (!bin) GTEST_SKIP() << "KIVORO_BINARY_DIR is not set";
#ifdef _WIN32
    const fs::path program = fs::path(bin) / "bin" / "calvorin-kivoro.exe";
#else
    const fs::path program = fs::path(bin) / "bin" / "calvorin-kivoro";
#endif
    ASSERT_TRUE(fs::exists(program));
    const fs::path errors = dir / "stderr.txt";
    // In the test's folder, standard error into a file.
    auto run = [&](std::vector<std::string> args) {
        core::ChildCommand command;
        command.program = core::path_text(program);
        for (auto& a : args) command.args.push_back({a});
        command.working_folder = core::path_text(dir);
        // Stays false, so only the two-minute limit can cut a run short.
        const std::atomic<bool> stop{false};
        const auto outcome = core::run_with_timeout(command, true, std::chrono::minutes(2), stop);
        // Any outcome other than Finished becomes -1 with empty text, which matches neither the 0
        // nor the 1 the checks expect.
        const auto* finished = std::get_if<core::Finished>(&outcome);
        std::string said = finished ? finished->stderr_text : std::string();
        // The Windows C runtime ends a line of text-mode standard error with "\r\n".
        for (size_t at; (at = said.find("\r\n")) != std::string::npos;) said.erase(at, 1);
        write(errors, said);
        return finished ? finished->code : -1;
    };
    // Neither "out" nor "sub" exists yet, so the program has to create both.
    const fs::path out = dir / "out" / "sub" / "x.kmodel";
    EXPECT_EQ(run({"--demo", "--bake-to", core::path_text(input), core::path_text(out)}), 0);
    EXPECT_TRUE(core::read_baked_model(out).ok());

    write(dir / "junk.kmodel", std::string(100, 'j'));
    EXPECT_EQ(run({"--bake-to", core::path_text(dir / "junk.kmodel"), core::path_text(out)}), 1);
    EXPECT_EQ(read_text(core::utf8_path(core::path_text(out) + ".error.txt")),
              "Could not bake " + core::path_text(dir / "junk.kmodel") +
                  ": not a baked Calvorin Kivoro model, or an unsupported version\r\n");
    EXPECT_TRUE(core::read_baked_model(out).ok());  // the old bake stays
#ifndef _WIN32
    // A FIFO named like a model is refused at once, not waited on for a writer
    // (the run's own time limit stands for the hang).
    ASSERT_TRUE(kivoro::testing::make_fifo(dir / "f.kmodel"));
    EXPECT_EQ(run({"--bake-to", core::path_text(dir / "f.kmodel"), core::path_text(out)}), 1);
    EXPECT_EQ(read_text(core::utf8_path(core::path_text(out) + ".error.txt")),
              "Could not bake " + core::path_text(dir / "f.kmodel") + ": io: it is not a regular file\r\n");
#endif

    // An output or input that reads as an option is refused with a sentence;
    // nothing named "--help" appears in the current folder.
    EXPECT_EQ(run({"--bake-to", core::path_text(input), "--help"}), 1);
    EXPECT_EQ(read_text(errors),
              "Nothing was baked: the output \"--help\" begins with \"-\" and reads as an option "
              "(a file of that name is written ./--help).\n");
    EXPECT_EQ(run({"--bake-to", "-in.kmodel", "out.kmodel"}), 1);
    EXPECT_NE(read_text(errors).find("the input \"-in.kmodel\""), std::string::npos) << read_text(errors);
    // The child's working folder is dir, so relative names would land here. The list includes the
    // reports: a refused command line leaves no file, only its sentence on standard error.
    for (const char* made : {"--help", "--help.error.txt", "out.kmodel", "out.kmodel.error.txt"})
        EXPECT_FALSE(fs::exists(dir / made)) << made;
}

}  // namespace
}  // namespace kivoro::app
