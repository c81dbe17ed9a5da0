/*
 * Saves, reloads and parses the dimensions and comments kept for each model key, with every store
 * opened on the fixture's folder or on none. The tests change a store through set or
 * import_missing, then check the file's bytes or open a second store on the same folder, which can
 * know only what reached the disk. The reader and the key function are also called directly,
 * without files. Calls are checked through failure_text, where nullopt means success.
 */
#include "kivoro/app/store/annotation_store.hpp"

#include <gtest/gtest.h>

#include "kivoro/testing/app/store_support.hpp"

namespace kivoro::app {
namespace {

using namespace kivoro::app::testing;

// The values are picked to be hard to store: 0.1f has no exact binary form, 1e-7f and 1e20f need
// exponents, and the comment holds quotes, a non-ASCII sign and a line break. One dimension has a
// frame and the other only an id, so set and unset members both make the round trip.
ModelAnnotations sample() {
    ModelAnnotations a;
    StoredDim d;
    d.id = "1";
    d.start = {0.1f, 2.0f, -3.5f};
    d.end = {1e-7f, 1e20f, 0};
    d.anchor_start = d.start;
    d.anchor_end = d.end;
    d.offset_dir = {0, 0, 1};
    d.attach_start = "endpoint";
    d.frame = std::array<Point3, 2>{Point3{0, 1, 0}, Point3{-1, 0, 0}};
    a.dimensions.push_back(d);
    StoredDim plain;
    plain.id = "markout:7";
    a.dimensions.push_back(plain);
    a.comments.push_back({"1", "Weld \"here\" ✓\n", {1, 2, 3}});
    return a;
}

class AnnotationStoreTest : public StoreTest {
protected:
    // Built before the test body runs, so warnings from the first open are caught too.
    LogCapture log{{annotation_store_log_target}};
    fs::path file() const { return app / "annotations.json"; }
};

// The comparison is byte for byte: whole floats keep their ".0", é is written unescaped, an unset
// frame is left out instead of written as null, and no newline ends the text.
TEST_F(AnnotationStoreTest, WritesTheDocumentLayout) {
    ModelAnnotations a;
    a.comments.push_back({"1", "é", {1, 0.5f, 2}});
    StoredDim d;
    d.id = "2";
    a.dimensions.push_back(d);
    EXPECT_EQ(annotations_document({{"M", a}}),
              "{\n  \"version\": 1,\n  \"models\": {\n    \"M\": {\n      \"dimensions\": [\n        {\n"
              "          \"id\": \"2\",\n"
              "          \"start\": [\n            0.0,\n            0.0,\n            0.0\n          ],\n"
              "          \"end\": [\n            0.0,\n            0.0,\n            0.0\n          ],\n"
              "          \"anchor_start\": [\n            0.0,\n            0.0,\n            0.0\n          ],\n"
              "          \"anchor_end\": [\n            0.0,\n            0.0,\n            0.0\n          ],\n"
              "          \"offset_dir\": [\n            0.0,\n            0.0,\n            0.0\n          ],\n"
              "          \"attach_start\": \"\",\n          \"attach_end\": \"\"\n        }\n      ],\n"
              "      \"comments\": [\n        {\n          \"id\": \"1\",\n          \"text\": \"é\",\n"
              "          \"position\": [\n            1.0,\n            0.5,\n            2.0\n          ]\n"
              "        }\n      ]\n    }\n  }\n}");
    EXPECT_EQ(annotations_document({}), "{\n  \"version\": 1,\n  \"models\": {}\n}");
}

TEST_F(AnnotationStoreTest, SurvivesARestart) {
    auto store = AnnotationStore::open(roaming);
    EXPECT_TRUE(store.models.empty());
    ASSERT_EQ(core::failure_text(store.set("Model_J1", sample())), std::nullopt);
    ASSERT_EQ(core::failure_text(store.set("File_a_skp", sample())), std::nullopt);
    auto again = AnnotationStore::open(roaming);
    // Exact equality, so a float that came back one step off would fail here.
    EXPECT_EQ(again.models, store.models);
    EXPECT_EQ(file_names(app), std::vector<std::string>{"annotations.json"});
    EXPECT_TRUE(log.warnings().empty());
}

TEST_F(AnnotationStoreTest, SetRemovesEmptyEntriesAndWritesOnlyOnChange) {
    auto store = AnnotationStore::open(roaming);
    // Setting nothing under a key that isn't there changes nothing, so not even the folder's first
    // file appears. Below, the same empty value under an existing key is a change: the entry goes
    // and the file is rewritten with no models.
    EXPECT_EQ(core::failure_text(store.set("absent", {})), std::nullopt);
    EXPECT_FALSE(fs::exists(file()));
    ASSERT_EQ(core::failure_text(store.set("m", sample())), std::nullopt);
    ASSERT_EQ(core::failure_text(store.set("m", {})), std::nullopt);
    EXPECT_TRUE(store.models.empty());
    EXPECT_EQ(read_file(file()), "{\n  \"version\": 1,\n  \"models\": {}\n}");
}

TEST_F(AnnotationStoreTest, ImportMissingKeepsTheStoresEntries) {
    auto store = AnnotationStore::open(roaming);
    ModelAnnotations mine;
    mine.comments.push_back({"9", "mine", {}});
    ASSERT_EQ(core::failure_text(store.set("both", mine)), std::nullopt);
    // With the file gone, its absence after the next import proves that nothing was written; the
    // entries live on in memory. The later import adds "new" and so writes everything, "both"
    // included.
    fs::remove(file());
    EXPECT_EQ(core::failure_text(store.import_missing({{"both", sample()}, {"empty", {}}})), std::nullopt);
    EXPECT_FALSE(fs::exists(file()));  // nothing added, nothing written
    EXPECT_EQ(core::failure_text(store.import_missing({{"both", sample()}, {"new", sample()}})), std::nullopt);
    auto again = AnnotationStore::open(roaming);
    EXPECT_EQ(again.models.at("both"), mine);
    EXPECT_EQ(again.models.at("new"), sample());
    EXPECT_FALSE(again.models.count("empty"));
}

TEST_F(AnnotationStoreTest, ReaderRules) {
    // Left without its closing brace so that a case can append members such as a frame before
    // closing it.
    const std::string dim =
        R"({"id":"1","start":[0,0,0],"end":[1,2.5,3e0],"anchor_start":[0,0,0],"anchor_end":[1,2,3],"offset_dir":[0,0,1])";
    struct Case {
        std::string models;
        bool ok;
    };
    // Unknown members, a null frame and a repeated model key are accepted. Refused are a missing
    // offset_dir, a frame of one row, positions of two or four numbers, a repeated field, a
    // numeric id, and 1e39, which is beyond a float's largest value of about 3.4e38.
    for (
        const auto& c : std::vector<Case>{
            {"{\"m\":{\"dimensions\":[" + dim + "}]}}", true},
            {"{\"m\":{\"dimensions\":[" + dim + ",\"frame\":null,\"x\":[1]}],\"comments\":[]}}", true},
            {"{\"m\":{},\"m\":{\"comments\":[{\"id\":\"1\",\"text\":\"t\",\"position\":[1,1,1]}]}}", true},
            {"{\"m\":{\"dimensions\":[{\"id\":\"1\",\"start\":[0,0,0],\"end\":[0,0,0],\"anchor_start\":[0,0,0],\"anchor_end\":[0,0,0]}]}}",
             false},
            {"{\"m\":{\"dimensions\":[" + dim + ",\"frame\":[[1,0,0]]}]}}", false},
            {"{\"m\":{\"comments\":[{\"id\":\"1\",\"text\":\"t\",\"position\":[1,1]}]}}", false},
            {"{\"m\":{\"comments\":[{\"id\":\"1\",\"text\":\"t\",\"position\":[1,1,1,1]}]}}", false},
            {"{\"m\":{\"comments\":[{\"id\":\"1\",\"id\":\"2\",\"text\":\"t\",\"position\":[1,1,1]}]}}", false},
            {"{\"m\":{\"comments\":[{\"id\":1,\"text\":\"t\",\"position\":[1,1,1]}]}}", false},
            {"{\"m\":{\"comments\":[{\"id\":\"1\",\"text\":\"t\",\"position\":[1,1,1e39]}]}}", false},
        }) {
        std::string doc = "{\"version\":7,\"models\":" + c.models + "}";
        const auto read = parse_annotations_document(doc);
        EXPECT_EQ(read.ok(), c.ok) << doc << ": " << (read ? "" : read.error().message);
    }
    // Of two entries under one key the later wins: the first "m" is empty, yet the dimension is
    // there. This document has no version either.
    const auto read = parse_annotations_document("{\"models\":{\"m\":{},\"m\":{\"dimensions\":[" + dim + "}]}}}");
    ASSERT_TRUE(read) << read.error().message;
    const AnnotationMap& out = read.value();
    EXPECT_EQ(out.at("m").dimensions.at(0).end, (Point3{1, 2.5f, 3}));
    EXPECT_EQ(out.at("m").dimensions.at(0).attach_end, "");
    EXPECT_FALSE(out.at("m").dimensions.at(0).frame);
    const auto refused = parse_annotations_document(R"({"models":{"m":{"comments":[{"id":"1"}]}}})");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("StoredComment"), std::string::npos);
}

TEST_F(AnnotationStoreTest, UnparsableFileIsKeptAside) {
    // A leading byte order mark is enough to make the text unparsable. The copy must match it to
    // the byte, and the store stays writable afterwards.
    write_file(file(), "\xEF\xBB\xBF{\"models\":{}}");
    auto store = AnnotationStore::open(roaming);
    ASSERT_EQ(log.warnings().size(), 1u);
    EXPECT_TRUE(log.warnings()[0].starts_with("The saved dimensions and comments could not be read ("))
        << log.warnings()[0];
    EXPECT_EQ(read_file(app / "annotations.json.unreadable"), "\xEF\xBB\xBF{\"models\":{}}");
    ASSERT_EQ(core::failure_text(store.set("m", sample())), std::nullopt);
    EXPECT_EQ(AnnotationStore::open(roaming).models.size(), 1u);
}

// Without a folder the calls still succeed, so callers need no special case; the one warning at
// open is the only sign.
TEST_F(AnnotationStoreTest, NoDataFolderKeepsEverythingInMemory) {
    auto store = AnnotationStore::open(std::nullopt);
    EXPECT_EQ(log.warnings(),
              std::vector<std::string>{"No place to keep dimensions and comments between sessions on this system."});
    EXPECT_EQ(core::failure_text(store.set("m", sample())), std::nullopt);
    EXPECT_EQ(core::failure_text(store.import_missing({{"n", sample()}})), std::nullopt);
    EXPECT_EQ(store.models.size(), 2u);
    EXPECT_TRUE(file_names(roaming).empty());
}

TEST(AnnotationKey, FromCodeOrFileName) {
    // A code is trimmed, the wide space U+3000 included, and keeps its hyphen. A blank code falls
    // back to the file name, where spaces, dots and hyphens become underscores while letters such
    // as ö and signs such as ½ stay.
    EXPECT_EQ(annotation_key("  J-100 \u3000", "x.skp"), "Model_J-100");
    EXPECT_EQ(annotation_key(" \t", "Main Bay 2.skp"), "File_Main_Bay_2_skp");
    EXPECT_EQ(annotation_key("", "Größe-Ä½.kskp"), "File_Größe_Ä½_kskp");
}

}  // namespace
}  // namespace kivoro::app
