// The file dialog's zenity form, run against a stand-in zenity on the search
// path that records its arguments and answers as told; the override used by
// the program's own tests.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <stdlib.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kivoro/filedialog/file_dialog.hpp"

namespace kivoro::filedialog {
namespace {

namespace fs = std::filesystem;

// The folder flag is not given and stays false, so requests made here ask for a file and no
// --directory is expected. An empty argument means no start folder.
Request models_request(std::string folder) {
    return {"Open model", {{"Models", {"kskp", "skp", "kmodel"}}}, std::move(folder)};
}

// Checks both text builders without starting a process. The start folder is given without a slash
// at its end and must gain one, while its space and quote stay as they are, since the text is
// passed as a single argument.
TEST(FileDialogText, ZenityArgumentsAndWindowsPatterns) {
    EXPECT_EQ(zenity_arguments(models_request("/home/a b/it's")),
              (std::vector<std::string>{"--file-selection", "--title=Open model",
                                        "--file-filter=Models | *.kskp *.KSKP *.skp *.SKP *.kmodel *.KMODEL",
                                        "--filename=/home/a b/it's/"}));
    // An empty request leaves only the argument that selects the mode; no empty title, filter or
    // folder is passed.
    EXPECT_EQ(zenity_arguments({}), std::vector<std::string>{"--file-selection"});
    EXPECT_EQ(windows_pattern({"Models", {"kskp", "skp", "kmodel"}}), "*.kskp;*.skp;*.kmodel");
}

#ifndef _WIN32
// Puts a folder of its own at the front of PATH, so that a script named zenity in it is started in
// place of an installed one. Each test writes that script before it calls pick_file, and TearDown
// restores PATH and removes the folder.
class FakeZenity : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // folders.
        dir_ = fs::temp_directory_path() / ("kivoro-zenity-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        old_path_ = ::getenv("PATH") ? ::getenv("PATH") : "";
        ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        fs::remove_all(dir_);
    }
    // A zenity that writes one argument a line to args.txt, prints `out` and ends with `code`.
    void script(const std::string& out, int code) {
        const fs::path p = dir_ / "zenity";
        // `out` lands between single quotes in the shell script, so it must not contain one
        // itself. The line on stderr checks that a warning does not get into the path. The stream
        // is a temporary that closes at the end of this statement, before the script is run.
        std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                         << (dir_ / "args.txt").string() << "'\nprintf '%s' '" << out
                         << "'\necho 'Gtk-Message: a warning' >&2\nexit " << code << "\n";
        // The script can be started only with the execute permission, which a newly written file
        // does not have.
        fs::permissions(p, fs::perms::owner_all);
    }
    std::string args() const {
        std::ifstream in(dir_ / "args.txt");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path dir_;
    std::string old_path_;
};

TEST_F(FakeZenity, AChosenPathComesBackWholeAndTheRequestIsPassedAsSingleArguments) {
    // The name holds quotes, a command substitution, a semicolon and spaces: characters a shell
    // would act on. It must come back unchanged except for the line end.
    script("/tmp/dir with \"quotes\" $(touch x)/beam; rm.kskp\n", 0);
    const Choice o = pick_file(models_request("/start folder/$HOME"));
    ASSERT_EQ(o.kind, Choice::Kind::Picked) << o.error;
    EXPECT_EQ(o.path, "/tmp/dir with \"quotes\" $(touch x)/beam; rm.kskp");
    // $HOME arrives as written, which shows that no shell expanded the request on its way.
    EXPECT_EQ(args(),
              "--file-selection\n--title=Open model\n"
              "--file-filter=Models | *.kskp *.KSKP *.skp *.SKP *.kmodel *.KMODEL\n"
              "--filename=/start folder/$HOME/\n");
}

// Takes the answers other than a pick in turn: exit code 1, exit code 0 with nothing printed,
// another exit code, and a program that cannot be started.
TEST_F(FakeZenity, CancelFailureAndAMissingProgram) {
    script("", 1);
    EXPECT_EQ(pick_file(models_request("")).kind, Choice::Kind::Cancelled);
    script("", 0);
    EXPECT_EQ(pick_file(models_request("")).kind, Choice::Kind::Cancelled);
    script("", 5);
    Choice o = pick_file(models_request(""));
    EXPECT_EQ(o.kind, Choice::Kind::Failed);
    EXPECT_EQ(o.error, "The file dialog failed (zenity ended with code 5).");
    ::setenv("PATH", dir_.string().c_str(), 1);
    // PATH now names this folder alone, so with the script gone an installed zenity cannot be
    // found either, and the start fails with ENOENT.
    fs::remove(dir_ / "zenity");
    o = pick_file(models_request(""));
    EXPECT_EQ(o.kind, Choice::Kind::Failed);
    EXPECT_EQ(o.error, "The file dialog could not open: zenity is not installed.");
}
#endif

// Nothing is shown or started here, so this test runs on both systems. It sets an override, sees
// it returned, and reads the request that pick_file recorded on the way.
TEST(FileDialogOverride, GivesItsOutcomeAndKeepsTheRequest) {
    Choice picked;
    picked.kind = Choice::Kind::Picked;
    picked.path = "/models/frame.kskp";
    set_choice_override(picked);
    const Choice o = pick_file(models_request("/models"));
    EXPECT_EQ(o.path, "/models/frame.kskp");
    ASSERT_TRUE(last_request());
    EXPECT_EQ(last_request()->start_folder, "/models");
    // Also needed as clean-up: the override is global and would answer every later pick_file in
    // this process.
    set_choice_override(std::nullopt);
    EXPECT_FALSE(last_request());
}

}  // namespace
}  // namespace kivoro::filedialog
