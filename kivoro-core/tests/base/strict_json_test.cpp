/*
 * Checks the strict JSON parser, the typed readers that work on its values, and the UTF-8 and
 * quoting helpers. A text goes through parse, which gives either a tree of values or one fault
 * sentence ending in line and column. The typed readers then take a value from that tree and word
 * their own faults with the position the value had in the text. Most tests compare whole
 * sentences, so a change of wording or of column counting shows up here.
 */
#include "kivoro/core/base/strict_json.hpp"

#include <gtest/gtest.h>

namespace kivoro::core::strict_json {
namespace {

// The fault's sentence, "" when the text parses.
std::string fault_text(const Outcome<Value>& r) { return r ? "" : r.error().message; }

std::string fault_of(std::string_view text) { return fault_text(parse(text)); }

TEST(StrictJson, SyntaxFaultsNameLineAndColumn) {
    // Lines and columns count from 1. A text that ends too early is faulted one column past its
    // last character: [1, 2 has five characters and reports column 6. A bad escape is reported
    // just after it was read, so the x of \x stands in column 3 and the fault names column 4.
    const std::pair<const char*, const char*> cases[] = {
        {"", "EOF while parsing a value at line 1 column 1"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"{\n  \"a\": 1,\n  \"b\" 2}", "expected `:` at line 3 column 7"},
        {"[1, 2", "EOF while parsing a list at line 1 column 6"},
        {"{\"a\":01}", "invalid number at line 1 column 7"},
        {"{\"a\":1.}", "invalid number at line 1 column 8"},
        {"{a:1}", "key must be a string at line 1 column 2"},
        {"\"tab\there\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 5"},
        {"\"\\x\"", "invalid escape at line 1 column 4"},
        {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"nul", "EOF while parsing a value at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
    };
    for (const auto& [text, fault] : cases) EXPECT_EQ(fault_of(text), fault) << text;
}

TEST(StrictJson, DeepNestingIsRefusedNotOverflowed) {
    // The first 128 brackets are accepted and the 129th is refused on the spot, so the remaining
    // ones never deepen the parser's recursion.
    std::string deep(100000, '[');
    EXPECT_EQ(fault_of(deep), "recursion limit exceeded at line 1 column 129");
    std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
    EXPECT_EQ(fault_of(ok), "");
}

TEST(StrictJson, CallersSetTheirOwnLimitAndWording) {
    // Wordings not named here keep their defaults, as the recursion fault below shows. With a
    // depth of 3, three nested lists parse and the fourth bracket is refused at column 4.
    const Options own{.max_depth = 3,
                      .texts = {.bad_literal = "bad word",
                                .control_character = "raw control",
                                .lone_trailing_surrogate = "low alone",
                                .unpaired_leading_surrogate = "high alone"}};
    auto fault = [&](std::string_view text) { return fault_text(parse(text, own)); };
    EXPECT_EQ(fault("[[[1]]]"), "");
    EXPECT_EQ(fault("[[[[]]]]"), "recursion limit exceeded at line 1 column 4");
    EXPECT_EQ(fault("nulx"), "bad word at line 1 column 4");
    EXPECT_EQ(fault("\"a\nb\""), "raw control at line 1 column 3");
    EXPECT_EQ(fault("\"\\udc00\""), "low alone at line 1 column 8");
    EXPECT_EQ(fault("\"\\ud800x\""), "high alone at line 1 column 8");
    EXPECT_EQ(fault("\"\\ud800\\u0041\""), "lone leading surrogate in hex escape at line 1 column 14");
    // The defaults word them as the server replies are read.
    EXPECT_EQ(fault_of("nulx"), "expected ident at line 1 column 4");
    EXPECT_EQ(fault_of("\"\\udc00\""), "lone trailing surrogate in hex escape at line 1 column 8");
}

TEST(StrictJson, KeepsMembersInOrderWithDuplicatesAndNumberKinds) {
    auto v = parse(" {\"a\": 1, \"b\": 2.5, \"a\": -3e2, \"s\": \"\\u00e9\\ud83d\\ude00\"} ").value();
    ASSERT_EQ(v.members.size(), 4u);
    EXPECT_EQ(v.members[0].value.kind, Value::Kind::Integer);
    EXPECT_EQ(v.members[1].value.kind, Value::Kind::Fraction);
    EXPECT_EQ(v.find("a")->text, "-3e2");  // the last of a repeated key
    EXPECT_EQ(v.find("s")->text, "\u00e9\U0001F600");
    EXPECT_EQ(v.find("zz"), nullptr);
}

TEST(StrictJson, TypedReadersRefuseOtherKindsAndRanges) {
    // Parses the text, hands the value to the reader and compares the fault; an empty string
    // stands for a successful read.
    auto check = [](const char* text, auto read, const char* fault) {
        auto v = parse(text).value();
        auto f = read(v);
        EXPECT_EQ(failure_text(f).value_or(""), fault) << text;
    };
    check(
        "null",
        [](const Value& v) {
            std::string s;
            return read_string(v, s);
        },
        "invalid type: null, expected a string at line 1 column 1");
    // 4294967296 is 2 to the power 32, one more than a u32 can hold; the next check takes the
    // largest value that fits.
    check(
        "4294967296",
        [](const Value& v) {
            uint32_t n;
            return read_u32(v, n);
        },
        "invalid value: integer `4294967296`, expected u32 at line 1 column 1");
    check(
        "4294967295",
        [](const Value& v) {
            uint32_t n;
            return read_u32(v, n);
        },
        "");
    check(
        "-1",
        [](const Value& v) {
            uint64_t n;
            return read_u64(v, n);
        },
        "invalid value: integer `-1`, expected u64 at line 1 column 1");
    check(
        "18446744073709551615",
        [](const Value& v) {
            uint64_t n;
            return read_u64(v, n);
        },
        "");
    // The signed range is lopsided: -9223372036854775808 fits, while the same number without its
    // sign is one too large.
    check(
        "-9223372036854775808",
        [](const Value& v) {
            int64_t n;
            return read_i64(v, n);
        },
        "");
    check(
        "9223372036854775808",
        [](const Value& v) {
            int64_t n;
            return read_i64(v, n);
        },
        "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 1");
    // The written form decides, not the value: 1.0 is whole but still counts as floating point.
    check(
        "1.0",
        [](const Value& v) {
            int64_t n;
            return read_i64(v, n);
        },
        "invalid type: floating point `1.0`, expected i64 at line 1 column 1");
    check(
        "\"5\"",
        [](const Value& v) {
            uint64_t n;
            return read_u64(v, n);
        },
        "invalid type: string \"5\", expected u64 at line 1 column 1");
    // The fault points at the element that is no string, in column 7, not at the start of the
    // list.
    check(
        "[\"a\", 1]",
        [](const Value& v) {
            std::vector<std::string> l;
            return read_string_list(v, l);
        },
        "invalid type: integer `1`, expected a string at line 1 column 7");
}

TEST(StrictJson, Utf8Validation) {
    EXPECT_TRUE(is_valid_utf8("plain \u00e9 \U0001F600"));
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // a surrogate
    EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(is_valid_utf8("\xe2\x82"));          // cut short
}

TEST(StrictJson, QuoteEscapesWhatJsonNeeds) {
    // DEL is escaped although JSON would let it stand; é stays as its own bytes.
    EXPECT_EQ(quote("a\"b\\c\n\t\x01\x7f \u00e9"), "\"a\\\"b\\\\c\\n\\t\\u0001\\u007f \u00e9\"");
}

}  // namespace
}  // namespace kivoro::core::strict_json
