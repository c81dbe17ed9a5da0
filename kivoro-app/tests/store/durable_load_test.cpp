#include "kivoro/app/store/durable_load.hpp"
#include "kivoro/app/store/json_read.hpp"
#include "kivoro/app/store/json_write.hpp"
#include "kivoro/app/store/logging.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <atomic>
#include <thread>

#include "kivoro/app/store/seen_versions.hpp"
#include "kivoro/files/files.hpp"
#include "kivoro/testing/app/store_support.hpp"


namespace kivoro::app {
namespace {

using namespace kivoro::app::testing;

constexpr std::string_view kUnparsable = "The saved list of opened model versions could not be read (";

class Durable : public StoreTest {
protected:
    LogCapture log{{durable_log_target, seen_versions_log_target}};
    fs::path file() const { return app / "seen_versions.json"; }
    fs::path kept() const { return app / "seen_versions.json.unreadable"; }
};

TEST_F(Durable, NoDataFolderWarnsOnceAndWritesNothing) {
    auto store = SeenVersions::open(std::nullopt);
    EXPECT_FALSE(store.location.path);
    EXPECT_EQ(log.warnings(),
              std::vector<std::string>{"No place to keep seen_versions.json between sessions on this system."});
    EXPECT_EQ(core::failure_text(record_opened_version(store, "p", "1:2")), std::nullopt);
    EXPECT_EQ(store.lookup("p"), "1:2");
    EXPECT_TRUE(file_names(roaming).empty());
}

TEST_F(Durable, MissingFileIsEmptyAndFirstWriteMakesTheFolder) {
    fs::remove_all(roaming);
    auto store = SeenVersions::open(roaming);
    EXPECT_TRUE(store.opened.empty());
    EXPECT_TRUE(log.warnings().empty());
    EXPECT_EQ(core::failure_text(record_opened_version(store, "p", "1:2")), std::nullopt);
    EXPECT_EQ(file_names(app), std::vector<std::string>{"seen_versions.json"});  // no temporary file left
    EXPECT_EQ(read_file(file()), "{\n  \"version\": 1,\n  \"opened\": {\n    \"p\": \"1:2\"\n  }\n}");
}

TEST_F(Durable, BlankFilesAreEmptyWithoutWarningOrCopy) {
    for (std::string text : {"", "  \n\r\n\t ", "\xE2\x80\xA8 \xC2\xA0"}) {
        write_file(file(), text);
        auto store = SeenVersions::open(roaming);
        EXPECT_TRUE(store.opened.empty());
        EXPECT_FALSE(store.location.protected_from_writes);
        EXPECT_FALSE(fs::exists(kept()));
    }
    EXPECT_TRUE(log.warnings().empty());
}

TEST_F(Durable, InvalidUtf8IsReportedAndTheFileIsNeverReplacedThisRun) {
    write_file(file(), "{\"opened\":{\"a\":\"\xFF\"}}");
    auto store = SeenVersions::open(roaming);
    ASSERT_EQ(log.warnings().size(), 1u);
    EXPECT_TRUE(log.warnings()[0].starts_with("Could not read " + file().string() + ": ")) << log.warnings()[0];
    EXPECT_FALSE(fs::exists(kept()));
    std::string error = core::failure_text(record_opened_version(store, "p", "1:2")).value_or("");
    EXPECT_NE(error, "");
    EXPECT_EQ(read_file(file()), "{\"opened\":{\"a\":\"\xFF\"}}");
}

TEST_F(Durable, UnparsableFilesAreKeptAsideAndReplacedByTheNextWrite) {
    for (std::string text : {"\xEF\xBB\xBF{\"version\":1}", "{\"version\":1,\"opened\":{", "{\"version\":1} x",
                             "{\"version\":-1}", "{\"version\":\"1\"}", "{\"version\":1.0}", "{\"version\":4294967296}",
                             "{\"opened\":{\"a\":1}}", "{\"opened\":{},\"opened\":{}}", "[]"}) {
        SCOPED_TRACE(text);
        write_file(file(), text);
        LogCapture local{{seen_versions_log_target}};
        auto store = SeenVersions::open(roaming);
        EXPECT_TRUE(store.opened.empty());
        auto warnings = local.warnings();
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_TRUE(warnings[0].starts_with(kUnparsable)) << warnings[0];
        EXPECT_TRUE(warnings[0].ends_with("); keeping a copy.")) << warnings[0];
        EXPECT_NE(warnings[0].find("line 1 column"), std::string::npos) << warnings[0];
        EXPECT_EQ(read_file(kept()), text);  // the newest copy replaces the older one
        EXPECT_EQ(read_file(file()), text);  // the file itself stays
    }
    auto store = SeenVersions::open(roaming);
    EXPECT_EQ(core::failure_text(record_opened_version(store, "new", "5:6")), std::nullopt);
    EXPECT_EQ(read_file(file()), "{\n  \"version\": 1,\n  \"opened\": {\n    \"new\": \"5:6\"\n  }\n}");
    EXPECT_EQ(read_file(kept()), "[]");
    EXPECT_EQ(file_names(app), (std::vector<std::string>{"seen_versions.json", "seen_versions.json.unreadable"}));
}

TEST_F(Durable, OtherVersionsAndUnknownMembersLoad) {
    for (std::string text : {"{\"version\":7,\"opened\":{\"a\":\"1:2\"}}", "{\"opened\":{\"a\":\"1:2\"}}",
                             " {\"x\":[1,{\"y\":null}],\"opened\":{\"a\":\"0:0\",\"a\":\"1:2\"},\"version\":2}\n"}) {
        write_file(file(), text);
        auto store = SeenVersions::open(roaming);
        EXPECT_EQ(store.lookup("a"), "1:2") << text;
    }
    EXPECT_TRUE(log.warnings().empty());
}

TEST_F(Durable, FailedWriteKeepsThePreviousDocument) {
    // A name so long that no temporary name fits beside it.
    const fs::path target = app / (std::string(245, 'n') + ".json");
    const std::string old = "{\"opened\": {\"a\": \"1:1\"}}";
    write_file(target, old);
    auto store = SeenVersions::open(roaming);
    store.location.path = target;
    std::string error = core::failure_text(record_opened_version(store, "a", "2:2")).value_or("");
    EXPECT_TRUE(error.starts_with((app / std::string(245, 'n')).string() + ".")) << error;
    EXPECT_EQ(store.lookup("a"), "2:2");  // memory is not rolled back
    EXPECT_EQ(read_file(target), old);
    EXPECT_EQ(file_names(app), std::vector<std::string>{target.filename().string()});
}

TEST_F(Durable, FailuresNameTheFolderTheTemporaryFileOrTheTarget) {
    DurableLocation location{file()};
    write_file(roaming / "CalvorinKivoro", "a file where the folder belongs");
    EXPECT_TRUE(
        core::failure_text(write_json_atomically(location, "{}")).value_or("").starts_with(app.string() + ": "));
    fs::remove(app);

    const DurableLocation long_name{app / (std::string(245, 'n') + ".json")};
    const std::string error =
        core::failure_text(write_json_atomically(long_name, "{}")).value_or("");  // the temporary file cannot be made
    EXPECT_TRUE(error.starts_with((app / std::string(245, 'n')).string() + ".")) << error;
#ifdef _WIN32
    // The system's own text, for whichever error it gives such a name (Wine: not found).
    bool system_text = false;
    for (int code : {ERROR_FILENAME_EXCED_RANGE, ERROR_INVALID_NAME, ERROR_PATH_NOT_FOUND, ERROR_FILE_NOT_FOUND})
        system_text = system_text || error.ends_with(".json.tmp: " + files::system_message(code));
    EXPECT_TRUE(system_text) << error;
#else
    EXPECT_TRUE(error.ends_with(".json.tmp: File name too long")) << error;
#endif

    // The rename cannot replace the target: the target and the old text stay,
    // the temporary goes (its name is this write's alone, nothing reuses it).
    fs::create_directories(file() / "previous");
    const std::string rename_error = core::failure_text(write_json_atomically(location, "{\"new\": 1}")).value_or("");
    EXPECT_TRUE(rename_error.starts_with(file().string() + ": ")) << rename_error;
    EXPECT_TRUE(fs::exists(file() / "previous"));
    EXPECT_EQ(file_names(app), std::vector<std::string>{"seen_versions.json"});
}

// Two writers of one stored file (two copies of the program): every write
// succeeds and the file holds one writer's whole document.
TEST_F(Durable, ConcurrentWritersEachReplaceTheWholeFile) {
    const DurableLocation location{file()};
    const std::string texts[2] = {"{\"a\": \"" + std::string(100000, 'a') + "\"}",
                                  "{\"b\": \"" + std::string(70000, 'b') + "\"}"};
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int k = 0; k < 2; ++k)
        writers.emplace_back([&, k] {
            for (int round = 0; round < 50; ++round) failures += !write_json_atomically(location, texts[k]);
        });
    for (auto& w : writers) w.join();
    EXPECT_EQ(failures.load(), 0);
    const std::string last = read_file(file());
    EXPECT_TRUE(last == texts[0] || last == texts[1]);
    EXPECT_EQ(file_names(app), std::vector<std::string>{"seen_versions.json"});
}

TEST_F(Durable, AFileThatCannotBeKeptAsideIsNotReplaced) {
    write_file(file(), "{broken");
    fs::create_directories(kept() / "in-the-way");
    auto store = SeenVersions::open(roaming);
    EXPECT_TRUE(store.location.protected_from_writes);
    EXPECT_EQ(log.warnings().size(), 2u);
    EXPECT_FALSE(record_opened_version(store, "a", "1:1"));
    EXPECT_EQ(read_file(file()), "{broken");
}

TEST(DurableJson, PrintsTheDocumentLayout) {
    DocJson doc;
    doc["version"] = 1u;
    doc["models"] = DocJson::object();
    doc["list"] = DocJson::array();
    doc["n"] = DocJson::array({0.1f, 2.0f, 1e20f, -1e-7f, std::numeric_limits<float>::infinity()});
    doc["t"] = "q\"\\\n\x01 é";
    EXPECT_EQ(pretty_print(doc),
              "{\n  \"version\": 1,\n  \"models\": {},\n  \"list\": [],\n  \"n\": [\n    0.1,\n    2.0,\n    1e+20,\n"
              "    -1e-07,\n    0.0\n  ],\n  \"t\": \"q\\\"\\\\\\n\\u0001 é\"\n}");
}

TEST(DurableJson, ParsesStrictJsonOnly) {
    struct Case {
        std::string text;
        bool ok;
    };
    for (const auto& c : std::vector<Case>{{"{\"a\":[1,-0.5e3,true,false,null,\"\\u00e9\\ud83d\\ude00\"]}", true},
                                           {" \t\r\n{} \n", true},
                                           {"{\"a\":1,}", false},
                                           {"[1,]", false},
                                           {"01", false},
                                           {"1.", false},
                                           {"+1", false},
                                           {"'a'", false},
                                           {"{a:1}", false},
                                           {"\"\\ud800\"", false},
                                           {"\"\t\"", false},
                                           {"nul", false},
                                           {"{} {}", false},
                                           {"", false},
                                           {std::string(300, '['), false}}) {
        auto r = parse_stored_json(c.text);
        EXPECT_EQ(r.ok(), c.ok) << c.text;
    }
    for (float f :
         {7.038531e-26f, 0.1f, 1e20f, -1e-7f, 3.4028235e38f, 1e-45f}) {  // the first rounds wrongly via double
        DocJson doc = f;
        float back = 0;
        ASSERT_EQ(core::failure_text(strict_json::read_f32(parse_stored_json(pretty_print(doc)).value(), back,
                                                           kStoredRead)),
                  std::nullopt);
        EXPECT_EQ(back, f) << pretty_print(doc);
    }
    auto v = parse_stored_json("{\"s\":\"\\u00e9\\ud83d\\ude00\"}").value();
    EXPECT_EQ(v.members[0].value.text, "é\xF0\x9F\x98\x80");
    EXPECT_EQ(parse_stored_json("{\n  \"a\": x}").error().message, "expected value at line 2 column 8");
}

TEST(DurableJson, ReadsWithTheStoredFilesLimitAndWording) {
    auto fault = [](const std::string& text) {
        auto r = parse_stored_json(text);
        return r.ok() ? std::string() : r.error().message;
    };
    EXPECT_EQ(fault(std::string(256, '[') + std::string(256, ']')), "");
    EXPECT_EQ(fault(std::string(257, '[')), "recursion limit exceeded at line 1 column 257");
    EXPECT_EQ(fault("[nulx]"), "expected value at line 1 column 5");
    EXPECT_EQ(fault("\"a\tb\""), "control character found while parsing a string at line 1 column 3");
    EXPECT_EQ(fault("\"\\udc00\""), "lone leading surrogate in hex escape at line 1 column 8");
    EXPECT_EQ(fault("\"\\ud800\""), "unexpected end of hex escape at line 1 column 8");
}

TEST(DurableUtf8, RejectsMalformedSequences) {
    EXPECT_TRUE(is_valid_utf8("a é € \xF0\x9F\x98\x80"));
    for (std::string bad : {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"})
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

}  // namespace
}  // namespace kivoro::app
