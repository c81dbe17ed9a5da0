/*
 * Runs publishing, baking, listing, archiving and unpublishing against a local folder that plays
 * the server, then looks at the files on disk to see what each operation left behind. The
 * Publisher fixture puts a FailingStore between the code and the real store, so a test can make a
 * chosen call fail, cut uploads short, or act in the middle of an operation. New files arrive
 * under a ".new" name and are verified before they replace anything. The tests hold the code to
 * this: an operation cut short leaves the old version live, and running it again finishes the
 * work.
 */
#include "kivoro/publishing/publisher.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "kivoro/core/base/sha256.hpp"
#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/core/model/baked.hpp"
#include "kivoro/os/process.hpp"
#include "kivoro/testing/publish_server.hpp"

namespace kivoro::core {
namespace {

namespace fs = std::filesystem;
using testing::FailingStore;
using testing::PublishServerFixture;

// Falls back to the working directory when the environment variable is not set, so the tests must
// then run from the source root.
fs::path sample_model() {
    const char* src = std::getenv("KIVORO_SOURCE_DIR");
    return fs::path(src ? src : ".") / "platform/sketchup-sdk/samples/sample-frame.kskp";
}

std::string slurp(const fs::path& p) { return PublishServerFixture::read(p); }

// The sample under another name, with `extra` white space so its hash differs.
fs::path source_copy(const PublishServerFixture& f, const std::string& name, int extra = 0,
                     const std::string& code = "24017AB") {
    std::string text = slurp(sample_model());
    // Only the first place where the code stands is changed. The codes used here are seven
    // characters long like the one they replace, so the rest of the text keeps its position.
    if (code != "24017AB") text.replace(text.find("24017AB"), 7, code);
    // Line feeds at the end change the size and the hash, but the file still reads as the same
    // model with the same identity.
    text += std::string(static_cast<std::size_t>(extra), '\n');
    fs::path p = f.sources() / name;
    PublishServerFixture::write(p, text);
    return p;
}

// When reading fails, this records a test failure and returns an empty identity, so that value()
// is not called on an error.
SketchUpIdentity identity_of(const fs::path& p) {
    auto id = read_model_identity(p);
    EXPECT_TRUE(id.ok());
    return id.ok() ? id.value() : SketchUpIdentity{};
}

// Fills in only the fields that matching and code rows go by; hashes, sizes and times stay at
// their defaults.
ManifestEntry entry(std::string code, std::string name, std::string source = {}) {
    ManifestEntry e;
    e.code = std::move(code);
    e.displayName = std::move(name);
    e.sourceName = std::move(source);
    return e;
}

// Collects status lines. The function it hands out writes through a pointer to this object, so the
// object must live as long as the operation that reports to it.
struct Lines {
    std::vector<std::string> lines;
    StatusFn fn() {
        return [this](const std::string& l) { lines.push_back(l); };
    }
    bool has(const std::string& l) const { return std::find(lines.begin(), lines.end(), l) != lines.end(); }
};

// Members are initialised in the order they are declared, and that order matters: the failing
// store wraps the fixture's store, and the server is built on the failing store. GoogleTest makes
// a new fixture for each test, so no files or injected failures carry over.
struct Publisher : ::testing::Test {
    PublishServerFixture f;
    PublisherSettings settings;
    std::shared_ptr<FailingStore> failing = std::make_shared<FailingStore>(f.store());
    PublishServer server = build_publish_server(failing, testing::kServerRoot);

    Publisher() {
        settings.sources_root = f.sources().string();
        settings.archive_root = f.archive().string();
    }
    // The identity is read from the file again on every call, so a source rewritten between two
    // calls is published with its current content. Without a Lines object an empty StatusFn is
    // passed, which publish_model has to accept.
    Publish<PublishedModel> publish(const fs::path& p, Lines* lines = nullptr) {
        return publish_model(settings, server, p, identity_of(p), lines ? lines->fn() : StatusFn{});
    }
    // Reads the archive from disk, not through the store, so injected failures do not touch it.
    // With the error code a folder that does not exist gives an empty list instead of an
    // exception. The names are sorted because directory order is unspecified.
    std::vector<std::string> archived(const std::string& code) const {
        std::vector<std::string> names;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(f.models() / "_archive" / code, ec))
            names.push_back(path_text(e.path().filename()));
        std::sort(names.begin(), names.end());
        return names;
    }
};

// --- Published models ------------------------------------------------------------

TEST_F(Publisher, ListsCodeFoldersByTheirRules) {
#ifdef _WIN32
    GTEST_SKIP() << "a Windows folder cannot hold both 12345ab and 12345AB";
#endif
    auto put = [&](const std::string& rel, const std::string& bytes = "x") {
        PublishServerFixture::write(f.models() / rel, bytes);
    };
    put("12345ab/a.kskp");
    put("12345ab/a.KMODEL");
    // Names that begin with "~$" are skipped, although the extension fits.
    put("12345ab/~$a.kskp");
    // An empty published file does not count, and the portable model next to it cannot stand in
    // for it: b is absent from the keys below.
    put("12345ab/b.kskp", "");
    put("12345ab/b.kmodel");
    // Only the last extension is taken off, so this model is called "x.y".
    put("12345ab/x.y.kskp");
    put("12345ab/x.kskpz");
    put("12345ab/.kskp");
    // The same code in other letters, holding a model of the same name. Its 5 bytes against 1 tell
    // below which of the two folders an entry came from.
    put("12345AB/a.kskp", "later");
    put("12345AB/c.kskp");
    put("12345AB/c.kmodel", "");
    put("notacode/z.kskp");
    fs::create_directories(f.models() / "_archive/12345AB");
    auto listed = list_published_models(*server.store, server.models_folder, true);
    ASSERT_TRUE(listed.ok());
    std::vector<std::string> keys;
    for (auto& [k, e] : listed.value()) keys.push_back(k);
    // Both folders merge under the upper-case code: x.y comes from 12345ab, c from 12345AB, and a
    // exists in both but is listed once. The folder that is not a code and the archive add
    // nothing.
    EXPECT_EQ(keys, (std::vector<std::string>{"12345AB/a", "12345AB/c", "12345AB/x.y"}));
    const auto& c = listed.value().at("12345AB/c");
    EXPECT_EQ(c.file, "12345AB/c.kskp");
    EXPECT_TRUE(c.bakedFile.empty());  // a 0-byte portable file does not count
    EXPECT_EQ(c.sha256, sha256_hex("x"));
    // The folder listed later wins; each entry names its folder as it is on the server.
    const auto& a = listed.value().at("12345AB/a");
    // Which folder is listed later depends on the file system, so either result is right, as long
    // as size and path belong to the same folder.
    EXPECT_EQ(a.file, a.bytes == 5 ? "12345AB/a.kskp" : "12345ab/a.kskp");
    // Asking for one spelling of the code reads both folders: 12345ab alone would give a and x.y,
    // and the third model is c from 12345AB.
    EXPECT_EQ(list_code_models(*server.store, server.models_folder, "12345ab", false).value().size(), 3u);
    EXPECT_TRUE(list_code_models(*server.store, server.models_folder, "nope", false).value().empty());

    fs::remove_all(f.models() / "12345AB");
    auto lower = list_published_models(*server.store, server.models_folder, false).value().at("12345AB/a");
    // The key is in upper case, but the paths keep the spelling on the server, down to the
    // extension ".KMODEL". A path built from the key would not be found on a file system that
    // tells cases apart.
    EXPECT_EQ(lower.file, "12345ab/a.kskp");
    EXPECT_EQ(lower.bakedFile, "12345ab/a.KMODEL");

    fs::remove_all(f.models());
    // No models folder means that nothing has been published yet, so the list is empty. A listing
    // that fails, as below, must not look the same, or every model would seem unpublished.
    EXPECT_TRUE(list_published_models(*server.store, server.models_folder, false).value().empty());
    fs::create_directories(f.models());
    failing->fail("list");
    EXPECT_EQ(list_published_models(*server.store, server.models_folder, false).error().kind, PublishError::Kind::Io);
}

TEST(PublishedModels, KeysBakingAndSourceMatches) {
    EXPECT_TRUE(parse_model_key("12345AB/Main").ok());
    // A key needs exactly one slash with text on both sides of it.
    for (const char* bad : {"12345AB", "/Main", "12345AB/", "12345AB/a/b"})
        EXPECT_EQ(parse_model_key(bad).error().text, std::string(bad) + " is not a model.");

    ManifestEntry e;
    // Without a portable file a bake is due, whatever the two times are.
    EXPECT_TRUE(needs_bake(e));
    e.bakedFile = "x";
    // A portable model may be up to 2 seconds older than the published file: 1000 against 998 is
    // still current, 1000 against 997 is stale. A time of 0 on either side is unknown and does not
    // cause a bake by itself.
    for (auto [published, baked, needs] : std::vector<std::tuple<int, int, bool>>{
             {1000, 998, false}, {1000, 997, true}, {0, 10, false}, {10, 0, false}}) {
        e.publishedAtUnix = published;
        e.bakedAtUnix = baked;
        EXPECT_EQ(needs_bake(e), needs) << published << " " << baked;
    }

    PublishedModels m;
    m["11111AA/a"] = entry("11111AA", "x", "main.kskp");
    m["22222AA/MAIN"] = entry("22222AA", "MAIN", "MAIN.kskp");
    // Both entries match when case is ignored. The one under the lower key wins, even though the
    // other has the very same spelling as the source.
    EXPECT_EQ(find_published_for_source(m, "/s/MAIN.kskp")->code, "11111AA");
    EXPECT_EQ(find_published_for_source(m, "/s/Main.KSKP")->code, "11111AA");
    m.erase("11111AA/a");
    // With the first entry gone, the match is made on the name without its extension, so ".other"
    // still finds MAIN.
    EXPECT_EQ(find_published_for_source(m, "/s/main.other")->code, "22222AA");
    EXPECT_EQ(find_published_for_source(m, "/s/none.kskp"), nullptr);
}

TEST(PublishedModels, CodeRowsJoinTheConfigAndThePublishedModels) {
    auto c = parse_server_config(
        R"({"modelCodes":{"12345ab":{"displayName":"Key name"},"99999ZZ":{"displayName":""},"x":1}})");
    PublishedModels m;
    m["12345AB/Main"] = entry("12345AB", "Main");
    m["55555AA/One"] = entry("55555AA", "One");
    m["55555AA/Two"] = entry("55555AA", "Two");
    // The config's 12345ab and the model's 12345AB become one row, with the spelling and the name
    // of the config. 55555AA is not in the config and takes the name of its first model. An empty
    // name in the config stays empty, and "x", whose value is no object, is shown under its own
    // key.
    auto rows = model_code_rows(c.value(), m);
    EXPECT_EQ(rows,
              (std::vector<ModelCodeRow>{{"12345ab", "Key name"}, {"55555AA", "One"}, {"99999ZZ", ""}, {"x", "x"}}));
}

// --- Publishing one model -----------------------------------------------------------

TEST_F(Publisher, IdentityAndNameRules) {
    SketchUpIdentity none;
    // The scene name is compared with regard to case, so "kivoro" does not count as "Kivoro" and
    // both problems are reported together.
    none.scene_names = {"kivoro"};
    EXPECT_EQ(
        check_model_identity(none),
        (std::vector<std::string>{
            "CalvorinKivoro.Code is missing or invalid (expected five digits + two letters/digits, or eight digits).",
            "The model has no SketchUp scene named \"Kivoro\"."}));
    auto e = publish_model(settings, server, source_copy(f, "a.kskp"), none, {});
    EXPECT_EQ(e.error().text, check_model_identity(none)[0] + " " + check_model_identity(none)[1]);

    for (const char* name : {" lead.kskp", "~$a.kskp", ".hidden.kskp", "trail .kskp"}) {
        auto p = source_copy(f, name);
        EXPECT_EQ(
            publish(p).error().text,
            "The file name cannot be used as a model name (no leading dot or tilde, no leading or trailing space).")
            << name;
    }
    // A dot inside the name is allowed. Only the last extension is removed, which leaves
    // "Main.final" as the display name.
    auto dotted = publish(source_copy(f, "Main.final.kskp"));
    ASSERT_TRUE(dotted.ok()) << dotted.error().display();
    EXPECT_EQ(dotted.value().entry.displayName, "Main.final");

    // Only the setting points to a folder that does not exist; the source file itself is still
    // there. The recorded calls show that this is noticed before the store is used at all.
    settings.sources_root = (f.base() / "gone").string();
    std::vector<std::string> calls;
    failing->on_call = [&](const std::string& op, const std::string&) { calls.push_back(op); };
    EXPECT_EQ(publish(source_copy(f, "b.kskp")).error().text, "The sources folder does not exist.");
    EXPECT_TRUE(calls.empty());
}

TEST_F(Publisher, PublishesVerifiesAndRegisters) {
    const fs::path src = source_copy(f, "sample-frame.kskp");
    Lines lines;
    auto r = publish(src, &lines);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r.value().code, "24017AB");
    EXPECT_EQ(r.value().entry.file, "24017AB/sample-frame.kskp");
    EXPECT_EQ(r.value().entry.sha256, sha256_file(src).value());
    EXPECT_EQ(r.value().entry.scenes, identity_of(src).scene_names);
    EXPECT_EQ(slurp(f.models() / "24017AB/sample-frame.kskp"), slurp(src));
    // At least five lines are needed here, or the fixed positions read below would lie outside the
    // list.
    ASSERT_GE(lines.lines.size(), 5u);
    EXPECT_EQ(lines.lines[0], "Hashing source…");
    EXPECT_EQ(lines.lines[1], "Copying to the server (" + server.store->label() + ")…");
    // The sample is so small that both sizes round to 0.0 MB. A result of 0 from rfind with
    // position 0 means that the line starts with this text.
    EXPECT_EQ(lines.lines[2].rfind("Copying to the server… 100%  (0.0 MB of 0.0 MB)", 0), 0u);
    EXPECT_EQ(lines.lines.end()[-2], "Registering the job code…");
    EXPECT_EQ(lines.lines.back(), "Published.");
    EXPECT_FALSE(lines.has("Archiving the version being replaced…"));
    auto config = parse_server_config(f.config_text());
    const auto* code = config.value().find("modelCodes")->find("24017AB");
    ASSERT_TRUE(code);
    EXPECT_EQ(code->find("displayName")->text, "sample-frame");
    // Before server_config.json is written, its old content is kept in a file beside it.
    EXPECT_TRUE(fs::exists(f.config_file().string() + ".publisher.bak"));

    // The hash on the server already matches, so nothing is sent or archived. The code is
    // registered all the same, which is what lets a second publish repair a registration that
    // failed.
    Lines again;
    ASSERT_TRUE(publish(src, &again).ok());
    EXPECT_EQ(again.lines, (std::vector<std::string>{"Hashing source…", "Registering the job code…", "Published."}));
    EXPECT_TRUE(archived("24017AB").empty());
}

TEST_F(Publisher, AChangedFileArchivesBothOldFiles) {
    const fs::path src = source_copy(f, "sample-frame.kskp");
    ASSERT_TRUE(publish(src).ok());
    ASSERT_TRUE(bake_model(server, "24017AB/sample-frame", src, {}).ok());
    const std::string old_published = slurp(f.models() / "24017AB/sample-frame.kskp");
    // Overwrites the file behind src with a version that is three bytes longer; the next publish
    // has to replace the model already on the server.
    source_copy(f, "sample-frame.kskp", 3);
    Lines lines;
    ASSERT_TRUE(publish(src, &lines).ok());
    EXPECT_TRUE(lines.has("Archiving the version being replaced…"));
    auto names = archived("24017AB");
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(names[0].starts_with("sample-frame-") && names[0].ends_with(".kmodel")) << names[0];
    EXPECT_TRUE(names[1].starts_with("sample-frame-") && names[1].ends_with(".kskp")) << names[1];
    EXPECT_EQ(slurp(f.models() / "_archive/24017AB" / names[1]), old_published);
    // The portable model was made from the old file, so it leaves together with it. Left in place,
    // it would pair the new model with an outdated web / phone copy.
    EXPECT_FALSE(fs::exists(f.models() / "24017AB/sample-frame.kmodel"));
}

TEST_F(Publisher, ACutOrBadUploadLeavesThePublishedModelAsItWas) {
    const fs::path src = source_copy(f, "sample-frame.kskp");
    ASSERT_TRUE(publish(src).ok());
    ASSERT_TRUE(bake_model(server, "24017AB/sample-frame", src, {}).ok());
    const std::string published = slurp(f.models() / "24017AB/sample-frame.kskp");
    const std::string baked = slurp(f.models() / "24017AB/sample-frame.kmodel");
    const std::string config = f.config_text();
    source_copy(f, "sample-frame.kskp", 5);

    // An upload that breaks off must end before anything is moved: both live files, the archive
    // and the config are compared with their state before the attempt.
    failing->cut_uploads = true;
    auto cut = publish(src);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().kind, PublishError::Kind::Io);
    failing->cut_uploads = false;
    EXPECT_EQ(slurp(f.models() / "24017AB/sample-frame.kskp"), published);
    EXPECT_EQ(slurp(f.models() / "24017AB/sample-frame.kmodel"), baked);
    EXPECT_TRUE(archived("24017AB").empty());
    EXPECT_EQ(f.config_text(), config);

    // A copy that arrives damaged is removed and nothing moves.
    failing->on_call = [&](const std::string& op, const std::string& path) {
        if (op == "sha256" && path.ends_with(".kskp.new")) PublishServerFixture::write(f.local(path), "damaged");
    };
    auto bad = publish(src);
    EXPECT_EQ(bad.error().text, "The copy on the server failed verification; nothing was published.");
    EXPECT_FALSE(fs::exists(f.models() / "24017AB/sample-frame.kskp.new"));
    EXPECT_EQ(slurp(f.models() / "24017AB/sample-frame.kskp"), published);
    EXPECT_TRUE(archived("24017AB").empty());
}

TEST_F(Publisher, AListingDuringAnUploadShowsTheOldModel) {
    const fs::path src = source_copy(f, "sample-frame.kskp");
    ASSERT_TRUE(publish(src).ok());
    const auto old_size = fs::file_size(f.models() / "24017AB/sample-frame.kskp");
    source_copy(f, "sample-frame.kskp", 7);
    int listings = 0;
    // Taking the hash of the ".new" file is the moment when the upload lies complete beside the
    // old model. A listing made then must not show it as a second model or report its size.
    failing->on_call = [&](const std::string& op, const std::string& path) {
        if (op != "sha256" || !path.ends_with(".new")) return;
        // Goes to the fixture's store directly, past the failing one, so that the listing does not
        // call this hook again.
        auto seen = list_code_models(*f.store(), server.models_folder, "24017AB", false);
        ASSERT_TRUE(seen.ok());
        ASSERT_EQ(seen.value().size(), 1u);
        EXPECT_EQ(seen.value().begin()->second.bytes, old_size);
        EXPECT_EQ(seen.value().begin()->second.sourceName, "sample-frame.kskp");
        ++listings;
    };
    ASSERT_TRUE(publish(src).ok());
    // The checks above run only inside the hook, so the count proves that they ran, and ran once.
    EXPECT_EQ(listings, 1);
}

TEST_F(Publisher, AnUnreadableConfigFailsBeforeAnythingIsSent) {
    const fs::path src = source_copy(f, "sample-frame.kskp");
    // The closing brace is left out, so this is not valid JSON. The modelsRoot it mentions must
    // not be used, and the default must not be taken instead: both folders are checked to be
    // absent.
    f.write_config("{\"modelsRoot\": \"../Elsewhere\"");
    auto r = publish(src);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, PublishError::Kind::Json);
    EXPECT_FALSE(fs::exists(f.models()));
    EXPECT_FALSE(fs::exists(f.local("/srv/calvorin-kivoro/Elsewhere")));
    f.write_config("[\"not an object\"]");
    EXPECT_EQ(publish(src).error().text, "server_config.json must be an object");
    // The model is not published at this point either. Getting the config's error shows that
    // baking, and unpublishing below, read the config before they look for the model.
    EXPECT_EQ(bake_model(server, "24017AB/sample-frame", std::nullopt, {}).error().text,
              "server_config.json must be an object");
    EXPECT_EQ(unpublish_model(server, "24017AB/sample-frame").error().text, "server_config.json must be an object");
    // A config that does not exist is reported and not replaced by a new one.
    fs::remove(f.config_file());
    EXPECT_EQ(publish(src).error().text,
              "server_config.json was not found on the server in /srv/calvorin-kivoro/Server.");
}

TEST_F(Publisher, ALowerCaseCodeFolderIsPublishedIntoAndReBakes) {
    // The model's own code is 24017AB, but a folder with the other spelling is already there. A
    // second folder would split the job on a server that tells cases apart.
    fs::create_directories(f.models() / "24017ab");
    const fs::path src = source_copy(f, "sample-frame.kskp");
    auto r = publish(src);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r.value().entry.file, "24017ab/sample-frame.kskp");
    std::vector<std::string> codes;  // by listing: Windows finds "24017AB" as "24017ab"
    for (auto& e : fs::directory_iterator(f.models())) codes.push_back(path_text(e.path().filename()));
    EXPECT_EQ(codes, std::vector<std::string>{"24017ab"});
    Lines lines;
    // Without a source file the bake downloads the published model first. The key uses the
    // upper-case code, while the paths that come back keep the folder's lower case.
    auto baked = bake_model(server, "24017AB/sample-frame", std::nullopt, lines.fn());
    ASSERT_TRUE(baked.ok()) << baked.error().display();
    EXPECT_EQ(baked.value().bakedFile, "24017ab/sample-frame.kmodel");
    EXPECT_EQ(baked.value().bakedSha256, sha256_file(f.models() / "24017ab/sample-frame.kmodel").value());
    EXPECT_EQ(baked.value().sha256, sha256_file(src).value());
    EXPECT_EQ(lines.lines[0], "Fetching the model from the server…");
    EXPECT_TRUE(lines.has("Reading the model…"));
    EXPECT_TRUE(lines.has("Writing the portable model…"));
    EXPECT_EQ(lines.lines.back(), "Baked.");
    EXPECT_TRUE(std::any_of(lines.lines.begin(), lines.lines.end(),
                            [](auto& l) { return l.starts_with("Sending the portable model… 100%"); }));
    // Looks for progress lines that begin with a percentage padded to three characters, which puts
    // the "%" at index 3. The transfer lines start with words and cannot match.
    EXPECT_TRUE(std::any_of(lines.lines.begin(), lines.lines.end(), [](auto& l) { return l.find("%  ") == 3; }));
}

TEST_F(Publisher, BakeFailuresLeaveTheServerAndNoTemporaryFolder) {
    // Counts only the folders that carry this process id, so other test programs running at the
    // same time do not disturb the comparison.
    auto bake_folders = [] {
        int n = 0;
        std::string prefix = "ck-bake-" + std::to_string(os::current_process_id()) + "-";
        for (auto& e : fs::directory_iterator(fs::temp_directory_path()))
            if (e.path().filename().string().starts_with(prefix)) ++n;
        return n;
    };
    EXPECT_EQ(bake_model(server, "24017AB", std::nullopt, {}).error().text, "24017AB is not a model.");
    const fs::path src = source_copy(f, "sample-frame.kskp");
    ASSERT_TRUE(publish(src).ok());
    // Keys are compared with regard to case here: the lower-case code is not found, although the
    // folder listing treats both spellings as one code.
    EXPECT_EQ(bake_model(server, "24017ab/sample-frame", std::nullopt, {}).error().text,
              "24017ab/sample-frame is not published.");
    EXPECT_EQ(bake_model(server, "24017AB/other", std::nullopt, {}).error().text, "24017AB/other is not published.");

    // Taken before the three failures that follow, a model that cannot be read, a failed download
    // and a damaged upload. Each of them must clean up its temporary folder, or the count at the
    // end is higher.
    const int before = bake_folders();
    PublishServerFixture::write(f.sources() / "broken.kskp", "not a model");
    auto broken = bake_model(server, "24017AB/sample-frame", f.sources() / "broken.kskp", {});
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().kind, PublishError::Kind::Message);
    EXPECT_FALSE(fs::exists(f.models() / "24017AB/sample-frame.kmodel"));
    // Only a bake without a source file downloads anything, which is why std::nullopt is passed in
    // the next call.
    failing->fail("download");
    EXPECT_EQ(bake_model(server, "24017AB/sample-frame", std::nullopt, {}).error().kind, PublishError::Kind::Io);
    failing->heal();
    // Damages the portable model on the server just before it is verified. It must then be removed
    // and never get its final name.
    failing->on_call = [&](const std::string& op, const std::string& path) {
        if (op == "sha256" && path.ends_with(".kmodel.new")) PublishServerFixture::write(f.local(path), "damaged");
    };
    EXPECT_EQ(bake_model(server, "24017AB/sample-frame", src, {}).error().text,
              "The portable model failed verification on the server; it was not put in place.");
    EXPECT_FALSE(fs::exists(f.models() / "24017AB/sample-frame.kmodel.new"));
    EXPECT_EQ(bake_folders(), before);
}

TEST_F(Publisher, AServerBakeNamesTheModelAfterItsPublishedFile) {
    const fs::path src = source_copy(f, "Harbour Shed.kskp");
    ASSERT_TRUE(publish(src).ok());
    // Reads the source name and the first object's name out of the portable model on the server,
    // so that two bakes can be compared by what they wrote.
    auto names = [&] {
        auto tables = read_baked_model(f.models() / "24017AB/Harbour Shed.kmodel");
        EXPECT_TRUE(tables.ok());
        const auto& t = tables.value();
        return std::pair{t.source_name, t.objects.empty() ? std::string() : t.objects[0].name};
    };
    ASSERT_TRUE(bake_model(server, "24017AB/Harbour Shed", src, {}).ok());
    const auto local = names();
    EXPECT_EQ(local.first, "Harbour Shed.kskp");
    // This bake works from a downloaded copy. The names must still be those of the published file,
    // the same as in the bake from the local source, and not those of a temporary file.
    ASSERT_TRUE(bake_model(server, "24017AB/Harbour Shed", std::nullopt, {}).ok());
    EXPECT_EQ(names(), local);
}

// The old version stays live whichever step of a replacement fails, and a
// retry never leaves the new file beside the old portable model.
TEST_F(Publisher, AFailedReplacementLeavesTheOldVersionLive) {
    // One way to interrupt a replacement: the store call that fails, how many calls of that sort
    // succeed before it, and a label for the test's output.
    struct Case {
        const char* op;
        int pass_first;
        const char* step;
    };
    // The cases follow the order of a replacement: the published file is copied to the archive,
    // the portable model is renamed into it, and the new file is renamed into place. Because the
    // published file is copied and not moved, its live name is never empty in between.
    for (const Case c : {Case{"copy", 0, "archiving the published file"},
                         Case{"rename", 0, "archiving the portable model"}, Case{"rename", 1, "the final rename"}}) {
        SCOPED_TRACE(c.step);
        // Each case starts without a model on the server, so nothing from the case before is left
        // to be replaced.
        fs::remove_all(f.models());
        const fs::path src = source_copy(f, "sample-frame.kskp");
        ASSERT_TRUE(publish(src).ok());
        ASSERT_TRUE(bake_model(server, "24017AB/sample-frame", src, {}).ok());
        const std::string v1 = slurp(f.models() / "24017AB/sample-frame.kskp");
        source_copy(f, "sample-frame.kskp", 9);
        failing->fail(c.op, c.pass_first);
        ASSERT_FALSE(publish(src).ok());
        // The listing below uses the fixture's store, but the retry goes through the failing one,
        // so the injected failure has to be lifted first.
        failing->heal();
        auto listed = list_code_models(*f.store(), server.models_folder, "24017AB", false);
        ASSERT_TRUE(listed.ok());
        ASSERT_EQ(listed.value().count("24017AB/sample-frame"), 1u);
        EXPECT_EQ(slurp(f.models() / "24017AB/sample-frame.kskp"), v1);
        EXPECT_FALSE(fs::exists(f.models() / "24017AB/sample-frame.kskp.new"));

        ASSERT_TRUE(publish(src).ok());
        auto after = list_code_models(*f.store(), server.models_folder, "24017AB", false);
        const ManifestEntry& e = after.value().at("24017AB/sample-frame");
        EXPECT_EQ(slurp(f.models() / "24017AB/sample-frame.kskp"), slurp(src));
        // In the first two cases the old portable model was still in place when the retry began;
        // in the third it had already been archived. After the retry it must be gone in all of
        // them, and a bake must be due.
        EXPECT_TRUE(e.bakedFile.empty());
        EXPECT_TRUE(needs_bake(e));
    }
    // What an interrupted replacement of old left: the portable model without its published file.
    fs::remove(f.models() / "24017AB/sample-frame.kskp");
    const fs::path src = f.sources() / "sample-frame.kskp";
    PublishServerFixture::write(f.models() / "24017AB/sample-frame.kmodel", "an old portable model");
    source_copy(f, "sample-frame.kskp", 11);
    ASSERT_TRUE(publish(src).ok());
    // There was no published file to replace, so this checks that publishing also clears away a
    // portable model that stands alone.
    EXPECT_FALSE(fs::exists(f.models() / "24017AB/sample-frame.kmodel"));
}

// "Publish / bake all" twice in a row: the second run has nothing to do,
// also for a source copied again with the same bytes and a newer time.
TEST_F(Publisher, PublishBakeAllSettles) {
    // With an archive folder the source would be moved away after the first run, and the second
    // plan would be empty for that reason alone.
    settings.archive_root.clear();
    const fs::path src = source_copy(f, "sample-frame.kskp");
    const auto written = fs::last_write_time(src);
    // Sets the source two hours back, which leaves room to make it newer later without going past
    // the present.
    fs::last_write_time(src, written - std::chrono::hours(2));
    auto ops = server_publish_ops(settings, server);
    auto plan_now = [&] {
        auto published = list_published_models(*f.store(), server.models_folder, false);
        auto sources = scan_sources_against(settings, published.value(), false);
        auto config = read_server_config(server);
        // The config is passed as well, so a code that is not registered would show up as work to
        // do.
        return plan_publish_all(settings, sources.value(), published.value(), &config.value());
    };
    auto first = run_publish_plan(plan_now(), *ops, {});
    ASSERT_EQ(first.done.size(), 1u) << (first.failures.empty() ? "" : first.failures[0].second);
    EXPECT_TRUE(plan_now().empty());

    // Same bytes, but an hour newer than the file that was published. The scan goes by size and
    // time here, as no hashes are asked for, so the model is planned again.
    fs::last_write_time(src, written - std::chrono::hours(1));
    ASSERT_EQ(plan_now().size(), 1u);
    auto again = run_publish_plan(plan_now(), *ops, {});
    ASSERT_EQ(again.done.size(), 1u) << (again.failures.empty() ? "" : again.failures[0].second);
    // An empty plan shows that the second publish brought the recorded time up to date although
    // the content had not changed. Without that, each further run would plan the same model again.
    EXPECT_TRUE(plan_now().empty());
}

// A publish whose code could not be registered says what is in place, and
// the next "Publish / bake all" registers it.
TEST_F(Publisher, AFailedRegistrationIsPlannedAgain) {
    settings.archive_root.clear();
    const fs::path src = source_copy(f, "shed.kskp", 0, "44444DD");
    // The config's back-up and its write both fail as Io.
    failing->fail("copy");
    auto r = publish(src);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, PublishError::Kind::Io);
    EXPECT_EQ(r.error().text,
              "44444DD/shed is on the server, but its job code could not be registered in server_config.json ("
              "Could not copy: injected failure). Publish / bake all registers it again.");
    failing->heal();
    // The model on the server has the same hash now, so this attempt goes on to the registration,
    // passes the back-up and fails at the write.
    failing->fail("write");
    r = publish(src);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, PublishError::Kind::Io);
    EXPECT_EQ(r.error().text,
              "44444DD/shed is on the server, but its job code could not be registered in server_config.json ("
              "Could not write: injected failure). Publish / bake all registers it again.");
    failing->heal();
    auto published = list_published_models(*f.store(), server.models_folder, false);
    auto sources = scan_sources_against(settings, published.value(), false);
    // By its file the model counts as published. Only the comparison with the config brings it
    // back into the plan.
    ASSERT_EQ(sources.value().at(0).state.kind, SourceState::Kind::Published);
    auto config = read_server_config(server);
    auto plan = plan_publish_all(settings, sources.value(), published.value(), &config.value());
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].kind, PlanItem::Kind::PublishAndBake);
    auto ops = server_publish_ops(settings, server);
    ASSERT_EQ(run_publish_plan(plan, *ops, {}).done.size(), 1u);
    EXPECT_NE(f.config_text().find("\"44444DD\""), std::string::npos);
    // The plan works on the values it is given, so the config, the models and the sources are all
    // read again before it is made a second time.
    config = read_server_config(server);
    published = list_published_models(*f.store(), server.models_folder, false);
    sources = scan_sources_against(settings, published.value(), false);
    EXPECT_TRUE(plan_publish_all(settings, sources.value(), published.value(), &config.value()).empty());
}

// Another publisher's write between our read and our write of
// server_config.json is kept: the edit starts again from the new file.
TEST_F(Publisher, ARegistrationByAnotherPublisherMeanwhileIsKept) {
    const fs::path src = source_copy(f, "shed.kskp", 0, "55555EE");
    bool raced = false;
    failing->on_call = [&](const std::string& op, const std::string& path) {
        // Acts on the first write of the config only. The publisher starts its edit again after
        // the race, and without this flag that second write would be raced as well.
        if (op != "write" || !path.ends_with("server_config.json") || raced) return;
        raced = true;
        auto theirs = parse_server_config(f.config_text());
        ASSERT_TRUE(register_model_code(theirs.value(), "66666FF", "theirs").ok());
        // Written straight to disk, past the failing store, as another program would do it.
        f.write_config(server_config_text(theirs.value()));
    };
    ASSERT_TRUE(publish(src).ok());
    EXPECT_TRUE(raced);
    const std::string config = f.config_text();
    EXPECT_NE(config.find("\"55555EE\""), std::string::npos);
    EXPECT_NE(config.find("\"66666FF\""), std::string::npos);
}

// An unpublish cut short is finished by running it again.
TEST_F(Publisher, UnpublishAgainFinishesWhatACutOneLeft) {
    const fs::path a = source_copy(f, "a.kskp", 0, "77777GG");
    ASSERT_TRUE(publish(a).ok());
    ASSERT_TRUE(bake_model(server, "77777GG/a", a, {}).ok());
    // The first rename, which moves the published file, succeeds and the second one fails. That
    // leaves a portable model without its published file.
    failing->fail("rename", 1);  // the portable model's move
    ASSERT_FALSE(unpublish_model(server, "77777GG/a").ok());
    failing->heal();
    ASSERT_TRUE(fs::exists(f.models() / "77777GG/a.kmodel"));
    // The leftover portable model is enough for the key to be accepted. The archive then holds two
    // files, one from each run.
    ASSERT_TRUE(unpublish_model(server, "77777GG/a").ok());
    EXPECT_FALSE(fs::exists(f.models() / "77777GG/a.kmodel"));
    EXPECT_EQ(archived("77777GG").size(), 2u);
    EXPECT_EQ(f.config_text().find("\"77777GG\""), std::string::npos);

    ASSERT_TRUE(publish(a).ok());
    // Both of the steps are separate: the published file has been moved when the write fails, so
    // only the code in server_config.json remains.
    failing->fail("write");  // the code's removal from server_config.json
    ASSERT_FALSE(unpublish_model(server, "77777GG/a").ok());
    failing->heal();
    ASSERT_NE(f.config_text().find("\"77777GG\""), std::string::npos);
    // No file is left on the server, but the registered code still marks the model as unfinished
    // business. Once the code is gone too, the same call answers that the model is not published.
    ASSERT_TRUE(unpublish_model(server, "77777GG/a").ok());
    EXPECT_EQ(f.config_text().find("\"77777GG\""), std::string::npos);
    EXPECT_EQ(unpublish_model(server, "77777GG/a").error().text, "77777GG/a is not published.");
}

TEST(TransferStatus, StepsOfTenPercent) {
    std::vector<std::string> lines;
    auto cb = transfer_status([&](const std::string& l) { lines.push_back(l); }, "Copying to the server…");
    const std::uint64_t total = static_cast<std::uint64_t>(30.1 * 1048576);
    // Reports 0 to 20 twentieths of the total. Adding 19 before the division rounds up, so that
    // every second call reaches its full ten percent and does not fall just short of it.
    for (std::uint64_t i = 0; i <= 20; ++i) cb((total * i + 19) / 20, total);
    cb(total, total);
    // One line for each step from 10% to 100%. The calls at 0% and at the odd multiples of five
    // add none, and neither does the repeated last call.
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[3], "Copying to the server… 40%  (12.0 MB of 30.1 MB)");
    EXPECT_EQ(lines.back(), "Copying to the server… 100%  (30.1 MB of 30.1 MB)");
    lines.clear();
    auto empty = transfer_status([&](const std::string& l) { lines.push_back(l); }, "Fetching…");
    // A total of zero counts as complete and is told once; it must not lead to a division by zero.
    empty(0, 0);
    empty(0, 0);
    EXPECT_EQ(lines, std::vector<std::string>{"Fetching… 100%  (0.0 MB of 0.0 MB)"});
}

// --- Archive and unpublish -------------------------------------------------------------

TEST_F(Publisher, ServerArchiveNamesNeverClash) {
    for (int i = 0; i < 2; ++i) PublishServerFixture::write(f.models() / ("24017AB/Main.kskp"), std::to_string(i));
    fs::create_directories(f.models() / "_archive/24017AB");
    std::vector<std::string> contents;
    for (int i = 0; i < 3; ++i) {
        // Three versions are archived in quick succession, so a name made of the second alone
        // would be used twice.
        PublishServerFixture::write(f.models() / "24017AB/Main.kskp", "v" + std::to_string(i));
        ASSERT_TRUE(archive_on_server(server, "24017AB", server.models_folder + "/24017AB/Main.kskp").ok());
    }
    auto names = archived("24017AB");
    ASSERT_EQ(names.size(), 3u);  // within one or two seconds: SECS, SECS-1 or a later SECS
    std::set<std::string> all;
    // Comparing the contents proves more than the number of names: every version has survived
    // unchanged.
    for (auto& n : names) all.insert(slurp(f.models() / "_archive/24017AB" / n));
    EXPECT_EQ(all, (std::set<std::string>{"v0", "v1", "v2"}));
    // A file that is not there counts as archived already, so an operation that is run again can
    // pass this step. A failed look at the file, as below, is an error and not taken for its
    // absence.
    EXPECT_TRUE(
        archive_on_server(server, "24017AB", server.models_folder + "/24017AB/Main.kskp").ok());  // nothing there
    failing->fail("look_at");
    EXPECT_EQ(archive_on_server(server, "24017AB", "/x").error().kind, PublishError::Kind::Io);
}

TEST_F(Publisher, LocalArchiveKeepsTheNameThenTimeStampsAndOverwritesNothing) {
    PublishServerFixture::write(f.sources() / "Main.kskp", "first");
    // While the name is free in the archive it is kept; only the second file of that name gets a
    // time stamp.
    auto first = archive_source(f.archive(), f.sources() / "Main.kskp");
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.value(), f.archive() / "Main.kskp");
    PublishServerFixture::write(f.sources() / "Main.kskp", "second");
    auto second = archive_source(f.archive(), f.sources() / "Main.kskp");
    ASSERT_TRUE(second.ok());
    EXPECT_TRUE(second.value().filename().string().starts_with("Main-"));
    EXPECT_EQ(second.value().extension(), ".kskp");
    EXPECT_EQ(slurp(f.archive() / "Main.kskp"), "first");
    EXPECT_EQ(slurp(second.value()), "second");
    EXPECT_FALSE(fs::exists(f.sources() / "Main.kskp"));

    PublishServerFixture::write(f.sources() / "noext", "n");
    PublishServerFixture::write(f.archive() / "noext", "taken");
    // A name without an extension is taken in the archive, so the new name is made from it with
    // ".kskp" added, and the file that was there stays untouched.
    auto noext = archive_source(f.archive(), f.sources() / "noext");
    ASSERT_TRUE(noext.ok());
    EXPECT_EQ(noext.value().extension(), ".kskp");
    EXPECT_EQ(slurp(f.archive() / "noext"), "taken");
}

TEST_F(Publisher, ALocalArchiveNameTooLongToUseFailsAndKeepsTheSource) {
    // The archive holds the name already; every time-stamped name is then
    // longer than a file name may be.
    const std::string name = std::string(245, 'M') + ".kskp";
    PublishServerFixture::write(f.sources() / name, "source");
    PublishServerFixture::write(f.archive() / name, "archived");
    auto moved = archive_source(f.archive(), f.sources() / name);
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().kind, PublishError::Kind::Io);
    EXPECT_EQ(slurp(f.sources() / name), "source");
    EXPECT_EQ(slurp(f.archive() / name), "archived");
}

TEST_F(Publisher, LocalArchiveOnAnotherDriveCopiesVerifiesAndRemoves) {
#ifdef _WIN32
    GTEST_SKIP() << "Wine's drives are one Linux file system: no move between them needs the copy";
#endif
    std::error_code ec;
    // On Linux this is a file system in memory, separate from an ordinary temporary folder, so a
    // plain rename from there cannot work. The process id keeps runs at the same time apart.
    const fs::path archive = fs::path("/dev/shm") / ("kivoro-archive-" + std::to_string(os::current_process_id()));
    fs::remove_all(archive, ec);
    if (!fs::create_directory(archive, ec)) GTEST_SKIP() << "no second file system";
    PublishServerFixture::write(f.sources() / "Main.kskp", "moving");
    // The folder "sub" does not exist yet, so archiving has to create it before it can copy.
    auto moved = archive_source(archive / "sub", f.sources() / "Main.kskp");
    ASSERT_TRUE(moved.ok()) << moved.error().display();
    EXPECT_EQ(slurp(moved.value()), "moving");
    EXPECT_FALSE(fs::exists(f.sources() / "Main.kskp"));
    // No partial copy may stay behind under its working name.
    EXPECT_FALSE(fs::exists(archive / "sub/Main.part"));
    fs::remove_all(archive, ec);
}

TEST_F(Publisher, ArchiveButtonAndAfterPublishChecks) {
    // Spaces alone count as no folder. The same condition is an error for the button, where the
    // user asked for the move, but only a reason to leave the file after a publish.
    settings.archive_root = " ";
    EXPECT_EQ(archive_source_now(settings, f.sources() / "x.kskp").error().text,
              "No archive folder is set. Choose one under Folders and tools first.");
    EXPECT_EQ(archive_published_source(settings, server, f.sources() / "x.kskp").reason, "no archive folder is set");
    settings.archive_root = f.archive().string();
    EXPECT_EQ(archive_source_now(settings, f.sources() / "x.kskp").error().text,
              "That model is no longer in the sources folder.");
    EXPECT_EQ(archive_published_source(settings, server, f.sources() / "x.kskp").reason,
              "it is no longer in the sources folder");
    const fs::path src = source_copy(f, "sample-frame.kskp");
    PublisherSettings same = settings;
    // The slash at the end makes the text differ from the sources folder, so the two must be
    // compared as folders and not as strings.
    same.archive_root = f.sources().string() + "/";
    EXPECT_EQ(archive_source_now(same, src).error().text, "The archive folder is the sources folder.");
    EXPECT_EQ(archive_published_source(same, server, src).kind, ArchiveOutcome::Kind::MoveFailed);

    // From here the conditions are met one at a time: the model is published, then baked, and last
    // the source must have the same content as the published file. Only then may the source leave
    // its folder.
    EXPECT_EQ(archive_published_source(settings, server, src).reason, "it is not published");
    ASSERT_TRUE(publish(src).ok());
    EXPECT_EQ(archive_published_source(settings, server, src).reason, "its web / phone copy is not baked yet");
    ASSERT_TRUE(bake_model(server, "24017AB/sample-frame", src, {}).ok());
    source_copy(f, "sample-frame.kskp", 1);
    EXPECT_EQ(archive_published_source(settings, server, src).reason, "it is not the file that was published");
    // Writes the original bytes back. The file is new on disk, but it counts as the published one
    // because its content is the same.
    source_copy(f, "sample-frame.kskp", 0);
    auto moved = archive_published_source(settings, server, src);
    ASSERT_EQ(moved.kind, ArchiveOutcome::Kind::Moved);
    EXPECT_EQ(moved.moved_to, f.archive() / "sample-frame.kskp");
    // Slash direction, letter case and a slash at the end make no difference when folders are
    // compared.
    EXPECT_TRUE(same_folder("D:\\Models\\", "D:/models"));
}

TEST_F(Publisher, UnpublishArchivesAndDropsTheLastCodeOnly) {
    // Both models share one job code, and b has one more byte so that the two files differ. The
    // code must stay registered until the second of them is unpublished.
    const fs::path a = source_copy(f, "a.kskp", 0, "33333CC"), b = source_copy(f, "b.kskp", 1, "33333CC");
    ASSERT_TRUE(publish(a).ok());
    ASSERT_TRUE(publish(b).ok());
    ASSERT_TRUE(bake_model(server, "33333CC/a", a, {}).ok());
    ASSERT_TRUE(unpublish_model(server, "33333CC/a").ok());
    EXPECT_EQ(archived("33333CC").size(), 2u);
    EXPECT_NE(f.config_text().find("\"33333CC\""), std::string::npos);
    ASSERT_TRUE(unpublish_model(server, "33333CC/b").ok());
    EXPECT_EQ(archived("33333CC").size(), 3u);  // b had no portable file
    EXPECT_EQ(f.config_text().find("\"33333CC\""), std::string::npos);
    EXPECT_EQ(unpublish_model(server, "33333CC/b").error().text, "33333CC/b is not published.");
    // Text without a slash is no key at all and gets another message than a proper key with
    // nothing published under it.
    EXPECT_EQ(unpublish_model(server, "nokey").error().text, "nokey is not a model.");
}

}  // namespace
}  // namespace kivoro::core
