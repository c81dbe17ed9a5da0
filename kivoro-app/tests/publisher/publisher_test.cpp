// The shell's part of the publisher: the waiting list of handed-over bakes
// and taking a handed-in model into the sources folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "kivoro/app/publisher/incoming.hpp"
#include "kivoro/app/publisher/publish_ui.hpp"
#include "kivoro/os/process.hpp"

namespace kivoro::app {
namespace {
namespace fs = std::filesystem;

// The second path differs from the first only by a doubled separator. Comparing fs::path goes
// element by element, so "/j//a.kskp" equals "/j/a.kskp" and is not queued again, while order of
// arrival is kept.
TEST(PublishUi, EachPathWaitsOnce) {
    PublishUi ui;
    queue_incoming_bake(ui, "/j/a.kskp");
    queue_incoming_bake(ui, "/j//a.kskp");
    queue_incoming_bake(ui, "/j/b.kskp");
    EXPECT_EQ(ui.incoming_bakes, (std::vector<fs::path>{"/j/a.kskp", "/j/b.kskp"}));
}

class Incoming : public ::testing::Test {
protected:
    void SetUp() override {
        // Must stay the same expression as the initializer of root: handoff and sources were
        // already built from that one before SetUp runs, so a different folder here would leave
        // them pointing at the old place.
        root = fs::temp_directory_path() / ("kivoro-incoming-" + std::to_string(os::current_process_id()));
        // Tests in one process share this folder name, and a crashed run may have left files under
        // a reused process id, so each test starts by emptying it.
        fs::remove_all(root);
        fs::create_directories(handoff.incoming_dir());
        fs::create_directories(sources);
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path put(const fs::path& p, size_t bytes = 1000) {
        fs::create_directories(p.parent_path());
        // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
        // before the path is handed back.
        std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
        return p;
    }
    core::Outcome<fs::path> take(const fs::path& p) {
        // Dropping earlier messages lets a test compare lines with what the latest take reported,
        // and nothing else.
        lines.clear();
        return take_incoming_model(
            handoff, sources, p, [] { return false; }, [&](const std::string& l) { lines.push_back(l); });
    }
    // Declared before handoff and sources because members are initialized in declaration order and
    // both are derived from it.
    fs::path root = fs::temp_directory_path() / ("kivoro-incoming-" + std::to_string(os::current_process_id()));
    core::HandoffFolder handoff{root / "Handoff"};
    fs::path sources = root / "sources";
    std::vector<std::string> lines;
};

TEST_F(Incoming, CopiesAsKskpAndRemovesOnlyFromIncoming) {
    // The upper-case ending is accepted, and the copy gets the ending .kskp while the stem "Main"
    // keeps its case. The 1000 bytes written by put are what the last message reports as 1 KB.
    const auto in = put(handoff.incoming_dir() / "Main.SKP");
    auto got = take(in);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got.value(), sources / "Main.kskp");
    EXPECT_FALSE(fs::exists(in));
    EXPECT_EQ(lines.front(), "Taking Main.kskp into the sources folder\xE2\x80\xA6");
    EXPECT_EQ(lines.back(), "Main.kskp: 1 KB in the sources folder.");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "  100%"), lines.end());

    // Same stem as the first model, so Main.kskp is already in the sources folder when this one is
    // taken. The original survives because it lies outside the incoming folder.
    const auto elsewhere = put(root / "jobs" / "Main.skp");
    ASSERT_TRUE(take(elsewhere).ok());
    EXPECT_TRUE(fs::exists(elsewhere));

    // A model already in the sources folder comes back under its own path, with the ending's case
    // untouched, though the message spells it .kskp. Comparing the whole list shows that no copy
    // or progress line was reported.
    const auto in_place = put(sources / "main.KSKP");
    EXPECT_EQ(take(in_place).value(), in_place);
    EXPECT_EQ(lines, std::vector<std::string>{"main.kskp is in the sources folder already."});
}

TEST_F(Incoming, Refusals) {
    const auto text = put(root / "notes.txt");
    EXPECT_EQ(take(text).error().message, text.string() + " is not a model (.kskp).");
    EXPECT_EQ(take(root / "gone.skp").error().message,
              (root / "gone.skp").string() + " is not there (it may have been moved or erased).");
    // No such file exists, yet the answer is about the name: a stem of only a space is refused
    // before the file is looked for.
    EXPECT_EQ(take(root / " .skp").error().message, (root / " .skp").string() + " has no file name.");
    // Comes last because the checks above run with the sources folder in place. The model itself
    // is valid here, so only the missing folder can cause the refusal.
    fs::remove_all(sources);
    EXPECT_EQ(take(put(root / "a.skp")).error().message,
              "The sources folder " + sources.string() + " does not exist. Choose another under Folders and tools.");
}

// Plan steps that publish "a.kskp" and fail on any other file.
class OneGoodFile : public core::PublishOps {
public:
    core::Publish<core::ListingTarget> publish_and_bake(const fs::path& source, const core::StatusFn&) override {
        // These values must agree with the listing built in the test below, where the key
        // "24017AB/a" and both hashes are matched.
        if (source.filename() == "a.kskp") return core::ListingTarget{"24017AB/a", "aa", "bb"};
        return core::PublishError::message("The model has no job code.");
    }
    core::Publish<core::ListingTarget> bake(const std::string& key, const core::StatusFn&) override {
        return core::ListingTarget{key, "aa", "bb"};
    }
    core::ArchiveOutcome archive(const fs::path&, const core::StatusFn&) override { return {}; }
};

// The server's list through a session: what each fetch answers.
core::ManifestFetch listing_of(core::LibraryResult<core::Manifest> answer) {
    // The answer is captured by value, so the fetch can outlive the argument and gives the same
    // answer on every call.
    return [answer] { return answer; };
}
const core::LibraryError rejected{core::LibraryFailureKind::SessionRejected,
                                  "The session was rejected. Sign in again."};

TEST(RunAndConfirmPlan, TheListingIsAskedOnlyWithASessionAndItsTextFollowsTheSummary) {
    auto item = [](const char* name) {
        core::PlanItem i;
        i.path = fs::path("/sources") / name;
        i.file_name = name;
        return i;
    };
    const std::vector<core::PlanItem> both = {item("a.kskp"), item("b.kskp")}, good = {item("a.kskp")};
    const std::string refused =
        "Published to Calvorin Models, but the server refused this sign-in when asked to confirm it. "
        "Sign in again and use Rescan.";
    core::Manifest listed;
    // Upper case on purpose: the step yields "aa", and the confirmation below still succeeds, so
    // the hash comparison must ignore case.
    listed.models["24017AB/a"].sha256 = "AA";
    listed.models["24017AB/a"].bakedFile = "24017AB/a.kmodel";
    listed.models["24017AB/a"].bakedSha256 = "bb";
    OneGoodFile ops;
    std::vector<std::string> lines;
    const core::StatusFn sink = [&](const std::string& l) { lines.push_back(l); };

    // With no session, the text holds only the summary of the failed b.kskp. It is kept as the
    // expected prefix for the refused listing below.
    const auto signed_out = core::failure_text(run_and_confirm_plan(ops, std::nullopt, both, sink));
    ASSERT_TRUE(signed_out);
    EXPECT_EQ(lines.back(), "Not signed in, so the server was not asked whether it lists the models.");
    lines.clear();
    // A failed step and a refused listing: the summary, a blank, the listing's text.
    EXPECT_EQ(core::failure_text(run_and_confirm_plan(ops, listing_of(rejected), both, sink)),
              *signed_out + " " + refused);
    // The question stays the last line when the listing is refused, as the refusal travels in the
    // returned outcome and not through the sink.
    EXPECT_EQ(lines.back(), "Asking the server whether it lists them\xE2\x80\xA6");
    // Every step succeeded here, so there is no summary and the refusal stands alone, without a
    // leading blank.
    EXPECT_EQ(core::failure_text(run_and_confirm_plan(ops, listing_of(rejected), good, sink)), refused);
    lines.clear();
    EXPECT_EQ(core::failure_text(run_and_confirm_plan(ops, listing_of(listed), good, sink)), std::nullopt);
    EXPECT_EQ(lines.back(), "Confirmed: the server lists 24017AB/a for Windows, the web and phones.");
    // Nothing done: nothing to ask.
    lines.clear();
    // The only step fails, so no target is left to confirm and the fetch's good listing must not
    // turn the result into a success.
    EXPECT_FALSE(run_and_confirm_plan(ops, listing_of(listed), {item("b.kskp")}, sink));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Asking the server whether it lists them\xE2\x80\xA6"), 0);

    lines.clear();
    // Being signed out is reported as a line but is not a failure. The single-model call words it
    // as "the model", where the plan says "the models".
    EXPECT_EQ(core::failure_text(confirm_model_listed(std::nullopt, {"24017AB/a", "aa", "bb"}, sink)), std::nullopt);
    EXPECT_EQ(lines,
              std::vector<std::string>{"Not signed in, so the server was not asked whether it lists the model."});
    EXPECT_EQ(core::failure_text(confirm_model_listed(listing_of(rejected), {"24017AB/a", "aa", "bb"}, sink)), refused);
}

}  // namespace
}  // namespace kivoro::app
