/*
 * Runs download_demo_model against a scripted HTTPS server and judges it by what is left on disk:
 * the model, the ETag file beside it and the temporary part file. A test builds a Scenario whose
 * JSON lists the replies for a path, may plant a cached copy with seed_cache, then calls fetch and
 * compares the returned path or error sentence with the files. The server's request log shows
 * which headers went out. Replies are handed out in order, so the order of fetch calls inside a
 * test must match the script.
 */
#include "kivoro/core/account/demo.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#ifndef _WIN32
#include <sys/stat.h>
#endif
#include <sstream>


#include "kivoro/testing/fifo.hpp"
#include "kivoro/testing/https_server.hpp"
#include "kivoro/testing/scratch_files.hpp"

namespace kivoro::core {
namespace {

namespace fs = std::filesystem;
using test::Scenario;
using test::trusted;

class DemoModel : public ::testing::Test {
protected:
    kivoro::testing::TempFolder scratch;
    // The initializer reads scratch.path, so scratch has to stay declared above it. The folder is
    // only named here, not made, which leaves creating it to the download or to seed_cache.
    fs::path models = scratch.path / "models";
    fs::path demo_file, etag_file, part_file;
    void SetUp() override {
        demo_file = models / "_demo" / "Vorlen Main.kmodel";
        etag_file = models / "_demo" / "Vorlen Main.etag";
        // The demo's part file keeps the whole model name and adds .part, whereas a library
        // download replaces the extension.
        part_file = models / "_demo" / "Vorlen Main.kmodel.part";
    }

    // Passes trusted() so that the client accepts the test server's certificate; default options
    // would refuse it. The progress callback is passed in any case and records only when the test
    // gave a vector.
    Outcome<fs::path> fetch(const std::string& server, const std::atomic<bool>* cancel = nullptr,
                            std::vector<float>* fractions = nullptr) {
        return download_demo_model(
            server, models,
            [&](float f) {
                if (fractions) fractions->push_back(f);
            },
            cancel, trusted());
    }
    // Gives a fixed text on success, so that comparing with an expected sentence fails readably
    // instead of asking a successful outcome for its error.
    static std::string error(const Outcome<fs::path>& r) { return r.ok() ? "a path" : r.error().message; }
    // Writes the body unchecked, so a test can also plant something that is no model. An empty
    // etag writes no tag file but does not remove one already there. The streams are temporaries
    // and close at the end of their statement, so the files are complete before a fetch reads
    // them.
    void seed_cache(const std::string& body, const std::string& etag) {
        fs::create_directories(models / "_demo");
        std::ofstream(demo_file, std::ios::binary) << body;
        if (!etag.empty()) std::ofstream(etag_file) << etag;
    }
};

TEST_F(DemoModel, FirstRunCachesAndSecondRunAsksIfNoneMatch) {
    Scenario sc;
    std::vector<float> fractions;
#ifndef _WIN32
    // With the umask cleared, folders made with default permissions would be open to group and
    // others, so the check below passes only if the download narrows them itself. The umask
    // belongs to the whole process and is put back before an assertion can leave the test.
    const mode_t umask_was = ::umask(0);
#endif
    auto r = fetch(sc.https() + "///", nullptr, &fractions);
#ifndef _WIN32
    ::umask(umask_was);
    // The download makes the models folder and those below it, the user's own.
    for (const fs::path& made : {models, models / "_demo"})
        EXPECT_EQ(fs::status(made).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
            << made;
#endif
    ASSERT_TRUE(r.ok()) << error(r);
    EXPECT_EQ(r.value(), demo_file);
    EXPECT_TRUE(kivoro::testing::read_text(demo_file).starts_with("CKMODEL1"));
    EXPECT_EQ(kivoro::testing::read_text(etag_file), "\"demo-v1\"");
    EXPECT_FALSE(fs::exists(part_file));
    ASSERT_FALSE(fractions.empty());
    EXPECT_FLOAT_EQ(fractions.back(), 1.0f);

    // The second run must leave this time unchanged: the cached model is returned without being
    // written again.
    const auto written = fs::last_write_time(demo_file);
    r = fetch(sc.https());
    EXPECT_EQ(r.value(), demo_file);
    EXPECT_EQ(fs::last_write_time(demo_file), written);
    EXPECT_EQ(kivoro::testing::read_text(etag_file), "\"demo-v1\"");
    auto log = sc.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].path, "/viewer/main/demo.kmodel");
    EXPECT_FALSE(log[0].has_header("If-None-Match"));
    EXPECT_EQ(log[1].header("If-None-Match"), "\"demo-v1\"");
    EXPECT_FALSE(log[1].has_header("Authorization"));
}

TEST_F(DemoModel, ServerOfflineUsesTheCacheOrNamesTheFailure) {
    auto r = fetch("https://127.0.0.1:1");
    EXPECT_TRUE(
        error(r).starts_with("could not download the demo model: error sending request for "
                             "https://127.0.0.1:1/viewer/main/demo.kmodel"))
        << error(r);
    // The same failed connection as above now goes unreported, because a copy that begins with the
    // model magic is there to return.
    seed_cache("CKMODEL1 cached", "\"old\"");
    r = fetch("https://127.0.0.1:1");
    EXPECT_EQ(r.value(), demo_file);
}

TEST_F(DemoModel, ErrorStatusesAndBadBodies) {
    // Six replies for the six fetches below, with no cached copy to hide them. CKMOD has five
    // bytes and ends before the eight-byte magic CKMODEL1 is complete, so it counts as no model
    // rather than as an empty one.
    Scenario sc(R"({"GET /viewer/main/demo.kmodel": [
        {"status": 404}, {"status": 503},
        {"status": 200, "body": "<!DOCTYPE html><html>error</html>"},
        {"status": 200, "body": "CKMOD"},
        {"status": 200, "body": ""},
        {"status": 304}]})");
    EXPECT_EQ(error(fetch(sc.https())), "The demo model is not on the server yet.");
    EXPECT_EQ(error(fetch(sc.https())), "The server answered HTTP 503 for the demo model.");
    EXPECT_EQ(error(fetch(sc.https())), "The server did not send the demo model.");
    EXPECT_FALSE(fs::exists(part_file));
    EXPECT_EQ(error(fetch(sc.https())), "The server did not send the demo model.");
    EXPECT_EQ(error(fetch(sc.https())), "The server sent an empty demo model.");
    // A 304 brings no body, and there is no cached model it could confirm, so it ends in the same
    // sentence as an empty reply.
    EXPECT_EQ(error(fetch(sc.https())), "The server sent an empty demo model.");
    EXPECT_FALSE(fs::exists(part_file));
    EXPECT_FALSE(fs::exists(demo_file));
}

// Error statuses and bodies that are no model fall back to the cache; a
// model whose download breaks off is reported, and the cache is kept.
TEST_F(DemoModel, ACachedCopyStandsInOnlyWhenNoModelArrives) {
    Scenario sc(R"({"GET /viewer/main/demo.kmodel": [
        {"status": 404}, {"status": 500},
        {"status": 200, "body": "<html>error</html>"},
        {"status": 200, "body": "CKMODEL1 partial", "length": 1000, "close_after": 16}]})");
    seed_cache("CKMODEL1 cached", "");
    for (int i = 0; i < 3; ++i) {
        auto r = fetch(sc.https());
        ASSERT_TRUE(r.ok()) << i << ": " << error(r);
        EXPECT_EQ(kivoro::testing::read_text(demo_file), "CKMODEL1 cached");
    }
    // The reply announces 1000 bytes and closes after 16, the length of "CKMODEL1 partial". The
    // magic has been accepted by then, so this is a broken model download and not a wrong body,
    // and it is reported.
    auto cut = fetch(sc.https());
    EXPECT_TRUE(error(cut).starts_with("the demo model download stopped: ")) << error(cut);
    EXPECT_EQ(kivoro::testing::read_text(demo_file), "CKMODEL1 cached");
}

TEST_F(DemoModel, AnInvalidCacheIsNotUsedNorRevalidated) {
    Scenario sc(R"({"GET /viewer/main/demo.kmodel": [{"status": 404},
        {"status": 200, "headers": [["ETag", "\"new\""]], "body": "CKMODEL1 fresh", "if_none_match": "\"old\""}]})");
    // The tag is fine but the file beside it is not a model. Sending the tag could bring a 304
    // that leaves only the unusable file, so neither request may carry it.
    seed_cache("<html>not a model</html>", "\"old\"");
    EXPECT_EQ(error(fetch(sc.https())), "The demo model is not on the server yet.");
    auto r = fetch(sc.https());
    ASSERT_TRUE(r.ok()) << error(r);
    EXPECT_EQ(kivoro::testing::read_text(demo_file), "CKMODEL1 fresh");
    EXPECT_EQ(kivoro::testing::read_text(etag_file), "\"new\"");
    for (const auto& req : sc.log()) EXPECT_FALSE(req.has_header("If-None-Match"));
}

TEST_F(DemoModel, MagicIsJudgedAcrossSplitReads) {
    // The first body comes as CKM, ODE and L1 plus a space, so the magic is complete only with the
    // third piece. The second body differs at its sixth byte, which arrives in the second piece.
    Scenario sc(R"({"GET /viewer/main/demo.kmodel": [
        {"body": "CKMODEL1 body", "chunks": [[0, 3], [0.3, 3], [0.3, 3]]},
        {"body": "CKMODXL1 body", "chunks": [[0, 3], [0.3, 3]]}]})");
    std::vector<float> fractions;
    auto r = fetch(sc.https(), nullptr, &fractions);
    ASSERT_TRUE(r.ok()) << error(r);
    EXPECT_GE(fractions.size(), 3u);
    EXPECT_EQ(kivoro::testing::read_text(demo_file), "CKMODEL1 body");
    // Without this the good copy would stand in for the bad body, and the error would not show.
    fs::remove(demo_file);
    EXPECT_EQ(error(fetch(sc.https())), "The server did not send the demo model.");
    EXPECT_FALSE(fs::exists(part_file));
}

TEST_F(DemoModel, ReplyWithoutETagRemovesTheStaleOne) {
    Scenario sc(R"({"GET /viewer/main/demo.kmodel": [{"body": "CKMODEL1 v2"}]})");
    seed_cache("CKMODEL1 v1", "\"v1\"");
    auto r = fetch(sc.https());
    ASSERT_TRUE(r.ok()) << error(r);
    EXPECT_EQ(kivoro::testing::read_text(demo_file), "CKMODEL1 v2");
    // If it stayed, the tag of v1 would sit beside the body of v2, and a later 304 for it would
    // confirm the wrong copy.
    EXPECT_FALSE(fs::exists(etag_file));
    EXPECT_EQ(sc.log().at(0).header("If-None-Match"), "\"v1\"");
}

// Not UTF-8, too long to be a header, or a FIFO that would wait for a writer.
TEST_F(DemoModel, AnETagThatIsNotTextIsNotSent) {
    Scenario sc(R"({"GET /viewer/main/demo.kmodel": [{"body": "CKMODEL1 v2"}, {"body": "CKMODEL1 v2"},
                                                      {"body": "CKMODEL1 v2"}]})");
    std::vector<std::function<void()>> etags = {
        [&] { seed_cache("CKMODEL1 v1", "\"v1\xff\""); },
        [&] { seed_cache("CKMODEL1 v1", std::string(10000, 'e')); },
    };
#ifndef _WIN32
    etags.push_back([&] {
        // The path is free for the FIFO because the fetch before got no ETag and removed the tag
        // file. This entry also has to come last: writing a tag through seed_cache opens the file,
        // and on a FIFO that waits for a reader.
        seed_cache("CKMODEL1 v1", "");
        ASSERT_TRUE(kivoro::testing::make_fifo(etag_file));
    });
#endif
    for (std::size_t i = 0; i < etags.size(); ++i) {
        etags[i]();
        // Starts as a failure, so a fetch that never assigns its result cannot pass the check
        // below.
        Outcome<fs::path> r = failed("not run");
#ifndef _WIN32
        EXPECT_TRUE(kivoro::testing::ends_without_a_writer(etag_file, [&] { r = fetch(sc.https()); })) << i;
#else
        r = fetch(sc.https());
#endif
        ASSERT_TRUE(r.ok()) << error(r);
        EXPECT_FALSE(sc.log().at(i).has_header("If-None-Match")) << i;
    }
}

TEST_F(DemoModel, AServerTextWithoutASchemeGetsHttps) {
    Scenario sc;
    std::string bare = sc.https().substr(std::string("https://").size());
    // Surrounding spaces and trailing slashes go and https is put in front; the listener name in
    // the log shows which port was reached.
    auto r = fetch(" " + bare + "// ");
    ASSERT_TRUE(r.ok()) << error(r);
    ASSERT_EQ(sc.log().size(), 1u);
    EXPECT_EQ(sc.log()[0].path, "/viewer/main/demo.kmodel");
    EXPECT_EQ(sc.log()[0].listener, "main");
}

TEST_F(DemoModel, CancelRemovesThePartAndKeepsTheCache) {
    // Set before the fetch starts, so the outcome does not hang on timing. Being cancelled is
    // reported even though a usable copy is cached.
    std::atomic<bool> cancel{true};
    Scenario ok(R"({"GET /viewer/main/demo.kmodel": [
        {"body": "CKMODEL1 a long body that arrives in two pieces", "chunks": [[0, 10], [1.0, 10]]}]})");
    seed_cache("CKMODEL1 cached", "");
    auto r = fetch(ok.https(), &cancel);
    EXPECT_EQ(error(r), "loading was cancelled");
    EXPECT_FALSE(fs::exists(part_file));
    EXPECT_EQ(kivoro::testing::read_text(demo_file), "CKMODEL1 cached");
}

TEST_F(DemoModel, PartFileThatCannotBeMade) {
    Scenario sc;
    fs::create_directories(part_file);  // a folder where the part file goes
    auto r = fetch(sc.https());
    EXPECT_TRUE(error(r).starts_with("could not create " + part_file.string() + ": ")) << error(r);
    // A cached copy does not hide it.
    seed_cache("CKMODEL1 cached", "");
    r = fetch(sc.https());
    EXPECT_TRUE(error(r).starts_with("could not create " + part_file.string() + ": ")) << error(r);
    EXPECT_EQ(kivoro::testing::read_text(demo_file), "CKMODEL1 cached");
}

TEST_F(DemoModel, PlainHttpOnLoopbackIsAllowed) {
    Scenario sc;
    // Calls the function without fetch: plain http shows no certificate, so no trust options are
    // needed, and a null progress callback is accepted.
    auto r = download_demo_model(sc.http(), models, nullptr);
    ASSERT_TRUE(r.ok()) << error(r);
}

TEST_F(DemoModel, FolderThatCannotBeMade) {
    fs::create_directories(models.parent_path());
    std::ofstream(models) << "a file where the folder should be";
    // Nothing is expected to listen on this port, so the folder sentence also shows that the local
    // fault is reported and not a failed connection.
    auto r = download_demo_model("https://127.0.0.1:1", models, nullptr);
    EXPECT_TRUE(error(r).starts_with("could not make " + (models / "_demo").string() + ": ")) << error(r);
}

}  // namespace
}  // namespace kivoro::core
