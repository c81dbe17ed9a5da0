#include "kivoro/core/base/json_writer.hpp"

#include <gtest/gtest.h>

#include "kivoro/core/base/strict_json.hpp"

namespace kivoro::core {
namespace {

// What the writer sends reads back through the strict reader as the same
// text: escapes, control characters, DEL and non-ASCII; bytes that are not
// UTF-8 arrive as U+FFFD instead of making the whole body invalid.
TEST(JsonWriter, TextReadsBackThroughTheStrictReader) {
    const std::pair<std::string, std::string> cases[] = {
        {" new \"pass\" \\ /", " new \"pass\" \\ /"},
        {std::string("a\0b\x01\x1f\n\t\x7f", 9), std::string("a\0b\x01\x1f\n\t\x7f", 9)},
        {"Zürich 東京 😀", "Zürich 東京 😀"},
        {"bad \xff end", "bad \xEF\xBF\xBD end"},
        {"cut \xF0\x9F\x98", "cut \xEF\xBF\xBD"},
    };
    for (const auto& [given, read] : cases) {
        const std::string text = json_text(JsonRecord{{"password", given}, {"client", "x"}});
        EXPECT_TRUE(is_valid_utf8(text)) << text;
        auto parsed = strict_json::parse(text);
        ASSERT_TRUE(parsed.ok()) << text;
        const auto& value = parsed.value();
        ASSERT_EQ(value.members.size(), 2u);
        EXPECT_EQ(value.members[0].key, "password");  // members in the order given
        EXPECT_EQ(value.members[0].value.text, read) << text;
    }
    EXPECT_EQ(json_text(JsonRecord{{"command", "bake"}, {"size", 12u}}), R"({"command":"bake","size":12})");
}

}  // namespace
}  // namespace kivoro::core
