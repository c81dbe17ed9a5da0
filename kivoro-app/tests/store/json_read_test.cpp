/*
 * Checks that one JSON reader words its faults by the format table it is given. read_sample parses
 * a text, reads it as a five-field record and returns the fault as plain text, so a table of cases
 * can compare two formats side by side. Each case runs through sj::kReplies and then kStoredRead.
 * A last check swaps in a format that also refuses repeats of unknown keys.
 */
#include <gtest/gtest.h>

#include <vector>

#include "kivoro/app/store/json_read.hpp"

namespace kivoro::app {
namespace {

namespace sj = strict_json;

// One record read through the one typed layer under a format's table: "" or the fault.
std::string read_sample(std::string_view text, const sj::ReadFormat& format) {
    // The number after a field's name is the slot handed to the lambda below, so it must agree
    // with the switch there. The true on name makes it required: {"count":1} fails with a missing
    // field, while the other four may be absent.
    static constexpr sj::Field fields[] = {{"name", 0, true}, {"count", 1}, {"size", 2}, {"scale", 3}, {"tags", 4}};
    std::string name;
    uint32_t count = 0;
    uint64_t size = 0;
    float scale = 0;
    std::vector<std::string> tags;
    // The 5 must match the length of fields. parse(text).value() needs text that is valid JSON, so
    // the faults compared here come from reading the record and not from parsing.
    const core::Done read = sj::read_record(
        sj::parse(text).value(), "struct Sample", fields, 5, false,
        [&](std::size_t slot, const sj::Value& v) {
            switch (slot) {
            case 0: return sj::read_string(v, name, format);
            case 1: return sj::read_u32(v, count, format);
            case 2: return sj::read_u64(v, size, format);
            case 3: return sj::read_f32(v, scale, format);
            default: return sj::read_string_list(v, tags, format);
            }
        },
        format);
    return core::failure_text(read).value_or("");
}

TEST(JsonReading, EachFormatWordsTheSameFaultsItsOwnWay) {
    struct Case {
        const char* json;
        const char* reply;
        const char* stored;
    };
    // Columns count from 1 and point at the value, not its key: in {"name":1} the 1 stands at
    // column 9. A repeated field is reported at its second value, a missing one at the start of
    // the record. 1e39 is beyond the largest f32 and fails, while 1e-50 is too small for f32 yet
    // reads without a fault. The stored wording leaves out the offending value, and tells 2^32
    // (too big for u32) from 2^64 (too big for 64 bits).
    const Case cases[] = {
        {R"([1])", "invalid type: sequence, expected struct Sample at line 1 column 1",
         "invalid type: expected struct Sample at line 1 column 1"},
        {R"({"name":1})", "invalid type: integer `1`, expected a string at line 1 column 9",
         "invalid type: expected a string at line 1 column 9"},
        {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 21",
         "invalid type: expected an unsigned integer at line 1 column 21"},
        {R"({"name":"a","count":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21",
         "invalid value: expected an unsigned integer below 2^32 at line 1 column 21"},
        {R"({"name":"a","count":18446744073709551616})",
         "invalid value: integer `18446744073709551616`, expected u32 at line 1 column 21",
         "invalid value: expected an unsigned integer that fits 64 bits at line 1 column 21"},
        {R"({"name":"a","size":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 20",
         "invalid type: expected an unsigned integer at line 1 column 20"},
        {R"({"name":"a","size":-0})", "invalid value: integer `-0`, expected u64 at line 1 column 20",
         "invalid type: expected an unsigned integer at line 1 column 20"},
        {R"({"name":"a","scale":"x"})", "invalid type: string \"x\", expected f32 at line 1 column 21",
         "invalid type: expected f32 at line 1 column 21"},
        {R"({"name":"a","scale":1e39})",
         "invalid value: floating point `1e39`, expected a finite f32 at line 1 column 21",
         "invalid value: expected a finite f32 at line 1 column 21"},
        {R"({"name":"a","scale":1e-50})", "", ""},
        {R"({"name":"a","tags":["x",null]})", "invalid type: null, expected a string at line 1 column 25",
         "invalid type: expected a string at line 1 column 25"},
        {R"({"name":"a","tags":{}})", "invalid type: map, expected a sequence at line 1 column 20",
         "invalid type: expected a sequence at line 1 column 20"},
        {R"({"name":"a","count":1,"count":2})", "duplicate field `count` at line 1 column 31",
         "duplicate field `count` at line 1 column 31"},
        {R"({"count":1})", "missing field `name` of struct Sample at line 1 column 1",
         "missing field `name` of struct Sample at line 1 column 1"},
        {R"({"name":"a","x":1,"x":2})", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_sample(c.json, sj::kReplies), c.reply) << c.json;
        EXPECT_EQ(read_sample(c.json, kStoredRead), c.stored) << c.json;
    }
    // A format that refuses every repeated key, known or not (the jobs cache).
    constexpr sj::ReadFormat any_key_once{.texts = {}, .repeats = sj::Repeats::AnyRefused};
    // The same text passes in the last case above, because there a repeated key matters only when
    // it is a known field. Column 23 is the second x's value.
    EXPECT_EQ(read_sample(R"({"name":"a","x":1,"x":2})", any_key_once), "duplicate field `x` at line 1 column 23");
}

}  // namespace
}  // namespace kivoro::app
