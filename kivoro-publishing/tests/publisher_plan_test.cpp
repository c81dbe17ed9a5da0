/*
 * Checks the way from a folder of source files to a confirmed listing: a scan compares the files
 * with the published models, a plan puts the work in order, a run carries it out through
 * PublishOps, and a wait asks for the server's list until it shows the result or the limit is
 * reached. The stages pass plain values to each other, so a stage can be tested alone on values
 * built by hand. One test runs all of them in a row against a local publish server. A fake clock
 * lets long limits pass without real waiting.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/publishing/publisher.hpp"
#include "kivoro/testing/publish_server.hpp"

namespace kivoro::core {
namespace {

namespace fs = std::filesystem;
using testing::PublishServerFixture;

// The code is moved into the entry first, so the paths below must be built from e.code and not
// from the emptied parameter. A baked entry gets the same time for both files and so counts as up
// to date; a test that wants a stale bake lowers bakedAtUnix afterwards. The hashes stay empty.
ManifestEntry published(std::string code, std::string name, std::uint64_t bytes, std::int64_t at, bool baked) {
    ManifestEntry e;
    e.code = std::move(code);
    e.displayName = name;
    e.sourceName = name + ".kskp";
    e.file = e.code + "/" + e.sourceName;
    e.bytes = bytes;
    e.publishedAtUnix = at;
    if (baked) {
        e.bakedFile = e.code + "/" + name + ".kmodel";
        e.bakedAtUnix = at;
    }
    return e;
}

// The path is only text, with no file behind it, which is enough for planning. Only the kind of
// the state is filled in, not the code of a matching model.
SourceModel source(std::string name, SourceState::Kind kind = SourceState::Kind::NotPublished) {
    SourceModel s;
    s.path = "/src/" + name;
    s.file_name = name;
    s.state.kind = kind;
    return s;
}

TEST(PublishAll, ScanSortsByLowerCaseNameAndMatchesTheServer) {
#ifdef _WIN32
    GTEST_SKIP() << "a Windows folder cannot hold both A.kskp and a.KSKP";
#endif
    PublishServerFixture f;
    // Three of the five names count as models: the extension is matched in any letter case, while
    // another extension or a bare ".kskp" with no name before it is left out. Each file holds 5
    // bytes, which the sizes below are measured against.
    for (const char* name : {"b.kskp", "A.kskp", "a.KSKP", "notes.txt", ".kskp"})
        PublishServerFixture::write(f.sources() / name, "12345");
    PublisherSettings s;
    s.sources_root = f.sources().string();
    PublishedModels m;
    m["11111AA/b"] = published("11111AA", "b", 5, 4102444800, true);  // published after the file changed
    // One entry stands for both A.kskp and a.KSKP, as sources are matched without regard to case.
    // Its 4 bytes differ from the 5 on disk, so both files come out as Changed even though the
    // publish time is later than theirs.
    m["22222AA/A"] = published("22222AA", "A", 4, 4102444800, true);
    auto scan = scan_sources_against(s, m, true);
    ASSERT_TRUE(scan.ok()) << scan.error().display();
    ASSERT_EQ(scan.value().size(), 3u);
    // Equal lower-case names keep the order the folder listed them in.
    std::vector<std::string> listed;
    // The order of a directory listing is unspecified, so the expected order is read from the same
    // folder instead of being written down.
    for (auto& e : fs::directory_iterator(f.sources()))
        if (e.path().filename() == "A.kskp" || e.path().filename() == "a.KSKP")
            listed.push_back(path_text(e.path().filename()));
    EXPECT_EQ((std::vector<std::string>{scan.value()[0].file_name, scan.value()[1].file_name}), listed);
    EXPECT_EQ(scan.value()[2].file_name, "b.kskp");
    EXPECT_EQ(scan.value()[2].state, (SourceState{SourceState::Kind::Published, "11111AA"}));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(scan.value()[i].state, (SourceState{SourceState::Kind::Changed, "22222AA"}));
    EXPECT_TRUE(scan.value()[0].sha256.has_value());
    s.sources_root = (f.base() / "missing").string();
    // A sources folder that does not exist is an error and not an empty scan; otherwise it would
    // look like a folder with nothing to publish.
    EXPECT_EQ(scan_sources_against(s, m, false).error().kind, PublishError::Kind::Io);
}

TEST(PublishAll, AFolderNamedLikeAModelDoesNotFailTheScan) {
    // Entries are taken by their name alone: a folder "old.kskp" is listed
    // (and fails on its own when published), the rest of the scan stands.
    PublishServerFixture f;
    PublishServerFixture::write(f.sources() / "Main.kskp", "12345");
    fs::create_directories(f.sources() / "old.kskp");
    PublisherSettings s;
    s.sources_root = f.sources().string();
    auto scan = scan_sources_against(s, PublishedModels{}, true);
    ASSERT_TRUE(scan.ok()) << scan.error().display();
    ASSERT_EQ(scan.value().size(), 2u);
    EXPECT_EQ(scan.value()[0].file_name, "Main.kskp");
    EXPECT_EQ(scan.value()[0].size, 5u);
    EXPECT_EQ(scan.value()[1].file_name, "old.kskp");
    // Hashes were asked for, but a folder has no bytes to hash. The entry stays in the list
    // without one instead of ending the scan.
    EXPECT_FALSE(scan.value()[1].sha256.has_value());
}

TEST(PublishAll, PlanPublishesThenBakesThenArchives) {
    PublisherSettings s;
    s.archive_root = "/archive";
    PublishedModels m;
    m["11111AA/same"] = published("11111AA", "same", 1, 1, true);
    m["11111AA/stale"] = published("11111AA", "stale", 1, 100, true);
    // Published at 100 but baked at 10: the portable model is older than the file it was made
    // from, so a Bake step is due although no source file is present.
    m["11111AA/stale"].bakedAtUnix = 10;
    m["22222AA/orphan"] = published("22222AA", "orphan", 1, 1, false);
    m["33333AA/changed"] = published("33333AA", "changed", 1, 100, true);
    // This bake is stale too, yet no Bake step may appear for it: the changed source gets a
    // publish step, which bakes as well, and a second bake would be wasted.
    m["33333AA/changed"].bakedAtUnix = 1;
    std::vector<SourceModel> sources{source("changed.kskp", SourceState::Kind::Changed), source("new.kskp"),
                                     source("same.kskp", SourceState::Kind::Published)};
    auto plan = plan_publish_all(s, sources, m);
    std::vector<std::string> steps;
    // Each step is flattened to the number of its kind followed by its key, or by the file name
    // where it has no key. "111111AA/stale" is therefore kind 1 with the key "11111AA/stale", and
    // "2same.kskp" is kind 2 with a file name.
    for (auto& p : plan) steps.push_back(std::to_string(int(p.kind)) + (p.key.empty() ? p.file_name : p.key));
    EXPECT_EQ(steps, (std::vector<std::string>{"0changed.kskp", "0new.kskp", "111111AA/stale", "122222AA/orphan",
                                               "2same.kskp"}));
    // An archive folder of nothing but spaces counts as not set, so the Archive step for same.kskp
    // drops out and five steps become four.
    s.archive_root = "  ";
    EXPECT_EQ(plan_publish_all(s, sources, m).size(), 4u);
    // A published model with an up-to-date bake and no source file asks for no work.
    EXPECT_TRUE(plan_publish_all(s, {}, {{"11111AA/same", m["11111AA/same"]}}).empty());
}

// Answers without a server and gives one result of each sort: publishing always fails, baking
// always succeeds, and archiving always declines with a reason. With these fixed answers the run's
// text and its counts can be compared word for word.
class ScriptedOps final : public PublishOps {
public:
    Publish<ListingTarget> publish_and_bake(const fs::path& p, const StatusFn& status) override {
        status("publishing");
        return PublishError::message("no code in " + p.filename().string());
    }
    Publish<ListingTarget> bake(const std::string& key, const StatusFn& status) override {
        status("baking");
        return ListingTarget{key, "aa", "bb"};
    }
    ArchiveOutcome archive(const fs::path&, const StatusFn&) override {
        ArchiveOutcome o;
        o.reason = "it is not published";
        return o;
    }
};

TEST(PublishAll, RunTellsEveryStepAndSumsUp) {
    std::vector<PlanItem> plan{{PlanItem::Kind::PublishAndBake, "/s/x.kskp", "x.kskp", {}},
                               {PlanItem::Kind::Bake, {}, {}, "11111AA/b"},
                               {PlanItem::Kind::Archive, "/s/y.kskp", "y.kskp", {}}};
    ScriptedOps ops;
    std::vector<std::string> lines;
    auto outcome = run_publish_plan(plan, ops, [&](const std::string& l) { lines.push_back(l); });
    // The number in brackets counts all plan steps, and text from the operations is indented below
    // its step. A source that stays where it is counts neither as done nor as failed, so three
    // steps end as "1 done, 1 failed."
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[1/3] Publish and bake x.kskp", "      publishing", "      FAILED: no code in x.kskp",
                         "[2/3] Bake 11111AA/b", "      baking", "[3/3] Move y.kskp to the archive",
                         "      y.kskp stays in the sources folder: it is not published.", "1 done, 1 failed."}));
    // The total is 2 and not 3 because the summary counts only the publish and bake steps.
    EXPECT_EQ(batch_summary_text(outcome), "1 of 2 failed. Publish and bake x.kskp: no code in x.kskp");
    // Archive failures are kept apart: they add a sentence of their own and leave "1 of 2"
    // unchanged, since the model itself was published.
    outcome.archive_failures.emplace_back("z.kskp", "io: gone");
    EXPECT_EQ(batch_summary_text(outcome),
              "1 of 2 failed. Publish and bake x.kskp: no code in x.kskp 1 could not be moved to the archive. "
              "z.kskp: io: gone");
    EXPECT_EQ(batch_summary_text(PlanOutcome{}), std::nullopt);
}

TEST(PublishAll, TheRealOpsPublishBakeAndArchiveTheSample) {
    PublishServerFixture f;
    const char* src = std::getenv("KIVORO_SOURCE_DIR");
    // Without the environment variable the sample is looked up from the working directory, so the
    // test must then run from the source root.
    fs::copy_file(fs::path(src ? src : ".") / "platform/sketchup-sdk/samples/sample-frame.kskp",
                  f.sources() / "sample-frame.kskp");
    PublisherSettings s;
    s.sources_root = f.sources().string();
    s.archive_root = f.archive().string();
    auto server = build_publish_server(f.store(), testing::kServerRoot);
    auto scan = scan_sources(s, server, false);
    ASSERT_TRUE(scan.ok());
    auto listed = list_published_models(*server.store, server.models_folder, false);
    auto plan = plan_publish_all(s, scan.value(), listed.value());
    // A single step covers the whole job. The source still ends up in the archive below, as
    // publish-and-bake moves it there itself, with no Archive step in the plan.
    ASSERT_EQ(plan.size(), 1u);
    auto ops = server_publish_ops(s, server);
    std::vector<std::string> lines;
    auto outcome = run_publish_plan(plan, *ops, [&](const std::string& l) { lines.push_back(l); });
    ASSERT_EQ(outcome.done.size(), 1u) << (outcome.failures.empty() ? "" : outcome.failures[0].second);
    EXPECT_EQ(outcome.done[0].key, "24017AB/sample-frame");
    EXPECT_EQ(outcome.archived, std::vector<fs::path>{f.archive() / "sample-frame.kskp"});
    EXPECT_EQ(lines[1], "      Reading the model identity…");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "      Baking the portable model for Web / iOS / Android…"),
              lines.end());

    Manifest manifest;
    // The list is read again with hashes this time, because the wait compares them with those in
    // the outcome.
    auto now = list_published_models(*server.store, server.models_folder, true);
    manifest.models = now.value();
    std::vector<std::string> wait_lines;
    // No clock is passed here, so real time applies, but the first answer already matches.
    auto waited = wait_for_listing([&]() -> LibraryResult<Manifest> { return manifest; }, outcome.done,
                                   plan_listing_limit(1), std::chrono::seconds(3),
                                   [&](const std::string& l) { wait_lines.push_back(l); });
    EXPECT_EQ(failure_text(waited), std::nullopt);
    EXPECT_EQ(wait_lines, std::vector<std::string>{
                              "Confirmed: the server lists 24017AB/sample-frame for Windows, the web and phones."});
}

// --- Waiting for the server's model list --------------------------------------------

struct FakeClock {
    std::chrono::steady_clock::time_point t{};
    int sleeps = 0;
    ListingClock clock() {
        return {[this] { return t; },
                [this](std::chrono::milliseconds d) {
                    t += d;
                    ++sleeps;
                }};
    }
};

// Each tuple is a key, the hash of the published file and the hash of the portable model. An empty
// third value also leaves bakedFile empty, which is how a model without a web / phone copy looks.
Manifest listing(std::vector<std::tuple<std::string, std::string, std::string>> models) {
    Manifest m;
    for (auto& [key, sha, baked] : models) {
        m.models[key].sha256 = sha;
        m.models[key].bakedSha256 = baked;
        if (!baked.empty()) m.models[key].bakedFile = key + ".kmodel";
    }
    return m;
}

TEST(WaitForListing, ConfirmsRetriesAndGivesUpWithTheReason) {
    using namespace std::chrono_literals;
    std::vector<std::string> lines;
    StatusFn status = [&](const std::string& l) { lines.push_back(l); };
    FakeClock clock;
    auto ok = wait_for_model_listing(
        [] {
            // The server's hash is in upper case and the expected one in lower case: hashes are
            // compared without regard to case.
            return LibraryResult<Manifest>(listing({{"1/a", "ABCD", ""}}));
        },
        "1/a", "abcd", "", 90s, 3s, status, clock.clock());
    EXPECT_EQ(failure_text(ok), std::nullopt);
    EXPECT_EQ(lines, std::vector<std::string>{"Confirmed: the server lists 1/a for Windows."});

    lines.clear();
    // A limit of zero still asks once, so a model that is already listed is confirmed and not
    // reported as late.
    EXPECT_EQ(failure_text(wait_for_listing(
                  [] {
                      return LibraryResult<Manifest>(listing({{"1/a", "x", ""}, {"1/b", "y", ""}}));
                  },
                  {{"1/a", "x", ""}, {"1/b", "y", ""}}, 0s, 3s, status, clock.clock())),
              std::nullopt);
    EXPECT_EQ(lines.back(), "Confirmed: the server lists all 2 models for Windows.");

    lines.clear();
    int calls = 0;
    auto later = wait_for_listing(
        [&]() -> LibraryResult<Manifest> {
            // The first two answers are empty and the third has the model. The waiting line must
            // still appear only once, not once per question.
            if (++calls < 3) return listing({});
            return listing({{"1/a", "x", "y"}});
        },
        {{"1/a", "x", "y"}}, 90s, 3s, status, clock.clock());
    EXPECT_EQ(failure_text(later), std::nullopt);
    EXPECT_EQ(lines.front(), "Waiting for the server to list it…");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Waiting for the server to list it…"), 1);

    std::vector<ListingTarget> five;
    for (int i = 0; i < 5; ++i) five.push_back({"1/m" + std::to_string(i), "x", ""});
    // The new value is assigned into the same object, so time and the count of sleeps start at
    // zero again.
    clock = FakeClock{};
    auto timed_out = wait_for_listing([] { return LibraryResult<Manifest>(listing({})); }, five, 10s, 3s, status,
                                      clock.clock());
    // With a limit of 10 seconds and 3 between questions, the sleeps begin at 0, 3, 6 and 9
    // seconds, which makes four.
    EXPECT_EQ(clock.sleeps, 4);
    // Only the first three of the five models get a sentence; the rest are summed up as "And 2
    // more."
    EXPECT_EQ(failure_text(timed_out),
              "Published to Calvorin Models, but the server has not listed 1/m0 yet. the server has not listed 1/m1 "
              "yet. the server has not listed 1/m2 yet. And 2 more. It lists a file a few seconds after it stops "
              "changing. If this stays, restart the API (Restart API) and check that it reads the Calvorin Models "
              "folder this Publisher is logged in to.");

    // Two reasons side by side: 1/a is listed under another hash than the one just published, and
    // 1/b has the right hash but lacks the portable copy its target asks for.
    auto older = wait_for_listing(
        [] {
            return LibraryResult<Manifest>(listing({{"1/a", "old", "b"}, {"1/b", "x", ""}}));
        },
        {{"1/a", "new", ""}, {"1/b", "x", "b"}}, 0s, 3s, status, clock.clock());
    EXPECT_NE(older.error().message.find(
                  "the server still lists an older copy of 1/a. the server lists 1/b but not its web / phone "
                  "copy yet."),
              std::string::npos);

    auto offline = wait_for_listing([] { return LibraryResult<Manifest>(library_io("refused")); }, five, 0s, 3s, status,
                                    clock.clock());
    EXPECT_NE(offline.error().message.find("the server could not be asked (io: refused)."), std::string::npos);

    lines.clear();
    // Asking again cannot mend a rejected session, so the wait ends at the first answer despite
    // its 90-second limit. The empty list of lines shows that no waiting was announced.
    auto refused = wait_for_listing(
        [] {
            return LibraryResult<Manifest>(
                LibraryError{LibraryFailureKind::SessionRejected, "The session was rejected. Sign in again."});
        },
        five, 90s, 3s, status, clock.clock());
    EXPECT_EQ(failure_text(refused),
              "Published to Calvorin Models, but the server refused this sign-in when asked to confirm it. "
              "Sign in again and use Rescan.");
    EXPECT_TRUE(lines.empty());
    auto old_api = wait_for_listing(
        [] {
            return LibraryResult<Manifest>(
                LibraryError{LibraryFailureKind::NoLibrary,
                             "The server does not have the model library yet (it needs the Calvorin Models update)."});
        },
        five, 90s, 3s, status, clock.clock());
    EXPECT_NE(old_api.error().message.find("answered 404"), std::string::npos);
    EXPECT_EQ(plan_listing_limit(50), std::chrono::seconds(690));
}

}  // namespace
}  // namespace kivoro::core
