/*
 * Checks how command-line arguments become a LaunchArgs value: options, a file to open or a
 * project code. A table compares whole parsed values, so a field set by mistake fails a case just
 * as a missing one does. The remaining tests settle the choice between a file and a code, first
 * with a file on disk whose name also reads as a code, then without a code reader, and last with
 * the project's own reader on a full link.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kivoro/app/shell/launch_args.hpp"
#include "kivoro/core/base/job_code.hpp"

namespace kivoro::app {
namespace {
namespace fs = std::filesystem;

// Reads a code from texts that are exactly seven characters long (a stand-in
// for the account client's reader).
std::optional<std::string> seven(std::string_view t) {
    if (t.size() == 7) return std::string(t);
    return std::nullopt;
}

TEST(LaunchArgs, OptionsAndTheirEdgeCases) {
    using P = std::optional<fs::path>;
    // An empty `want` is a default LaunchArgs: the arguments must leave no trace at all.
    struct Case {
        std::vector<std::string> args;
        LaunchArgs want;
    };
    // Starts from the defaults and changes only what the case names, so the other fields are
    // compared as unset.
    auto with = [](auto f) {
        LaunchArgs a;
        f(a);
        return a;
    };
    const Case cases[] = {
        {{}, {}},
        {{"--demo", "--show"}, with([](LaunchArgs& a) { a.demo = a.show = true; })},
        {{"--bake", "m.skp"}, with([](LaunchArgs& a) { a.bake = P("m.skp"); })},
        {{"--bake=m.skp"}, with([](LaunchArgs& a) { a.bake = P("m.skp"); })},
        {{"--bake=\"C:\\x y\\m.skp\""}, with([](LaunchArgs& a) { a.bake = P("C:\\x y\\m.skp"); })},
        {{"--bake=\"\""}, {}},
        {{"--bake=  "}, {}},
        {{"--bake=a.skp", "--bake"}, {}},  // a trailing --bake clears an earlier path
        {{"--bake=a.skp", "--bake", " "}, {}},
        {{"--bake", "--demo"}, with([](LaunchArgs& a) { a.bake = P("--demo"); })},
        {{"--bake-to", "in.kmodel", "out.kmodel", "--demo"},
         with([](LaunchArgs& a) { a.bake_to.emplace("in.kmodel", "out.kmodel"), a.demo = true; })},
        {{"--bake-to", "in.kmodel"}, {}},  // the lone argument is consumed
        {{"--bake-to", "in.kmodel", " "}, {}},
        {{"--bake-to", "", "out"}, {}},
        {{"--bake-to", "a", "b", "--bake-to", "c"}, {}},  // a later, broken one replaces it
        {{"--verbose", "-x"}, {}},
        {{"no-such-file.skp"}, with([](LaunchArgs& a) { a.open_path = P("no-such-file.skp"); })},
        {{"a.skp", "b.skp"}, with([](LaunchArgs& a) { a.open_path = P("b.skp"); })},
        {{""}, with([](LaunchArgs& a) { a.open_path = P(""); })},
        {{"12345AB", "x.skp"}, with([](LaunchArgs& a) { a.link = "12345AB", a.open_path = P("x.skp"); })},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_launch_args(c.args, seven), c.want) << ::testing::PrintToString(c.args);
    }
}

TEST(LaunchArgs, AnExistingFileIsNeverALink) {
    const fs::path dir = fs::temp_directory_path() / ("kivoro-args-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The name has exactly seven characters, so `seven` would accept it as a code; only the file's
    // existence makes it a path.
    const fs::path file = dir / "1234567";
    // The temporary stream closes at the end of this statement, so the file is on disk before the
    // arguments are parsed.
    std::ofstream(file) << "x";
    LaunchArgs a = parse_launch_args({file.string()}, seven);
    EXPECT_EQ(a.open_path, file);
    EXPECT_EQ(a.link, std::nullopt);
    // Without a code reader, a text that names nothing is still a file to open.
    a = parse_launch_args({"1234567"});
    EXPECT_EQ(a.open_path, fs::path("1234567"));
    EXPECT_EQ(a.link, std::nullopt);
    fs::remove_all(dir);
}

TEST(LaunchArgs, ALinkBecomesItsProjectCode) {
    // The reader takes the id out of the link and gives it in capitals: 12345ab becomes 12345AB.
    LaunchArgs a = parse_launch_args({"calvorinkivoro://open?id=12345ab"}, core::parse_project_code);
    EXPECT_EQ(a.link, "12345AB");
    EXPECT_EQ(a.open_path, std::nullopt);
}

}  // namespace
}  // namespace kivoro::app
