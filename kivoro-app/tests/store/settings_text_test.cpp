/*
 * Checks the text format beneath the settings, in both directions. The write functions append
 * values to a string, with RecordWriter adding the field names around them. Reading takes two
 * steps: parse_text_value checks the syntax and builds a tree of TextValue nodes, then read_text,
 * read_u64, read_record and their like turn a node into a typed value. Errors of either step name
 * a line and column, so the nodes keep their place in the text.
 */
#include "kivoro/app/store/settings_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kivoro::app {
namespace {

TextValue parse_ok(std::string_view text) {
    auto r = parse_text_value(text);
    EXPECT_TRUE(r.ok()) << text << ": " << r.error().message;
    return r.ok() ? r.value() : TextValue{};
}

std::string text_of(std::string_view s) {
    std::string out;
    write_text(out, s);
    return out;
}

std::string f32_of(float f) {
    std::string out;
    write_f32(out, f);
    return out;
}

TEST(SettingsTextWriter, EscapesTexts) {
    EXPECT_EQ(text_of(std::string("q\"a'b\\t\tn\nr\rz\0e", 15)), R"("q\"a\'b\\t\tn\nr\rz\0e")");
    EXPECT_EQ(text_of("Größe ✓ 😀"), "\"Größe ✓ 😀\"");
    EXPECT_EQ(text_of("\x01\x1F\x7F\xC2\x85\xE2\x80\xA8"), R"("\u{1}\u{1f}\u{7f}\u{85}\u{2028}")");
    EXPECT_EQ(text_of("a\xFF"), "\"a\xEF\xBF\xBD\"");  // invalid UTF-8 cannot be stored; it becomes U+FFFD
}

TEST(SettingsTextWriter, WritesShortestFloatsWithAFraction) {
    EXPECT_EQ(f32_of(1.4f), "1.4");
    EXPECT_EQ(f32_of(4.0f), "4.0");
    EXPECT_EQ(f32_of(-0.0f), "-0.0");
    EXPECT_EQ(f32_of(0.1f), "0.1");
    // The digits are the fewest that give the same float back, here a single 1, filled up with
    // zeros instead of using an exponent.
    EXPECT_EQ(f32_of(1e20f), "100000000000000000000.0");
    EXPECT_EQ(f32_of(std::numeric_limits<float>::quiet_NaN()), "NaN");
    EXPECT_EQ(f32_of(-std::numeric_limits<float>::infinity()), "-inf");
    // Takes in the largest float, the smallest normal one and the smallest above zero (1e-45). The
    // comparison is exact, so one digit too few would fail.
    for (float f : {1.4f, 0.1f, 3.4028235e38f, 1.17549435e-38f, 1e-45f, 123456.79f, 2.2f, 7.038531e-26f}) {
        float back = 0;
        ASSERT_EQ(core::failure_text(read_f32(parse_ok(f32_of(f)), back)), std::nullopt);
        EXPECT_EQ(back, f) << f32_of(f);
    }
}

TEST(SettingsTextWriter, CompactRecordsListsMapsAndOptionals) {
    std::string out;
    // field() writes the name, and a comma where one is due, and returns the string for the value,
    // so each value has to be written before the next field is asked for.
    RecordWriter r(out);
    write_list(r.field("l"), std::vector<int>{1, 2}, [](std::string& o, int i) { write_int(o, i); });
    write_list(r.field("e"), std::vector<int>{}, [](std::string& o, int i) { write_int(o, i); });
    write_map(r.field("m"), std::map<std::string, bool>{{"b", true}, {"a", false}},
              [](std::string& o, bool b) { write_bool(o, b); });
    write_optional(r.field("n"), std::optional<int>(), [](std::string& o, int i) { write_int(o, i); });
    write_optional(r.field("s"), std::optional<int>(-3), [](std::string& o, int i) { write_int(o, i); });
    write_uint(r.field("u"), 18446744073709551615ull);
    r.close();
    EXPECT_EQ(out, "(l:[1,2],e:[],m:{\"a\":false,\"b\":true},n:None,s:Some(-3),u:18446744073709551615)");
}

TEST(SettingsTextReader, TextsReadBackUnchanged) {
    for (std::string s :
         {std::string("q\"a'b\\\t\n\r\x01\x7F\xE2\x80\xA8 Größe 😀"), std::string("x\0y", 3), std::string()}) {
        std::string back;
        ASSERT_EQ(core::failure_text(read_text(parse_ok(text_of(s)), back)), std::nullopt);
        EXPECT_EQ(back, s);
    }
    std::string back;
    ASSERT_EQ(core::failure_text(read_text(parse_ok(R"("\x41\u00e9\u{1F600}\/")"), back)), std::nullopt);
    EXPECT_EQ(back, "Aé😀/");
    ASSERT_EQ(core::failure_text(read_text(parse_ok(R"##(r#"raw "q" \n"#)##"), back)), std::nullopt);
    EXPECT_EQ(back, "raw \"q\" \\n");
}

TEST(SettingsTextReader, AcceptsBlanksCommentsAndTrailingCommas) {
    auto v = parse_ok(
        " Rec ( a : 1 , // note\n b:[ 1, 2, ], /* block /* nested */ */ c:{\"k\":Some( ( x:1, ), ), },\n)\n\t ");
    ASSERT_EQ(v.kind, TextValue::Kind::Record);
    EXPECT_EQ(v.name, "Rec");
    ASSERT_EQ(v.fields.size(), 3u);
    EXPECT_EQ(v.fields[1].value.items.size(), 2u);
    // Brackets around name:value pairs make a Record, those around bare values a Tuple. Some( (
    // x:1, ), ) is therefore a Tuple with one item, itself a Record; the commas at the end add no
    // items.
    const auto& some = v.fields[2].value.entries.at(0).value;
    EXPECT_EQ(some.kind, TextValue::Kind::Tuple);
    EXPECT_EQ(some.name, "Some");
    EXPECT_EQ(some.items.at(0).kind, TextValue::Kind::Record);
}

// Some of these sit just past a limit: 110000 is one above the last Unicode code point, \x80 one
// above ASCII, and the 200 nested lists are well formed but too deep.
TEST(SettingsTextReader, RejectsMalformedTexts) {
    for (std::string text : std::vector<std::string>{"(a:1) x",
                                                     "(a:1))",
                                                     "(a:1",
                                                     "(a 1)",
                                                     "(a:1 b:2)",
                                                     "[1,,2]",
                                                     "{\"k\" 1}",
                                                     "\"open",
                                                     "\"bad \\q escape\"",
                                                     "\"\\u{110000}\"",
                                                     "\"\\x80\"",
                                                     "(a:/* open",
                                                     "1.2.3",
                                                     "12abc",
                                                     "(a:-)",
                                                     "",
                                                     "   ",
                                                     "\xFF",
                                                     "'ab'",
                                                     std::string(200, '[') + std::string(200, ']')}) {
        EXPECT_FALSE(parse_text_value(text).ok()) << text;
    }
    // Columns start at 1 and begin again on each line: two blanks, b and the colon put the
    // question mark at column 5.
    EXPECT_EQ(parse_text_value("(a:1,\n  b:?)").error().message, "line 2, column 5: expected a value");
}

// The parser takes a number of any of these sizes; the range is checked by the read function.
// 18446744073709551616 parses but is one too large for read_u64, while read_f32 accepts it. The
// integer readers also refuse a point or an exponent, so 2e3 fails although it is 2000.
TEST(SettingsTextReader, NumbersMustFitTheirField) {
    struct Case {
        std::string text;
        bool u64, i64, u32, f32;
    };
    for (const auto& c : std::vector<Case>{{"0", true, true, true, true},
                                           {"18446744073709551615", true, false, false, true},
                                           {"18446744073709551616", false, false, false, true},
                                           {"-9223372036854775808", false, true, false, true},
                                           {"-9223372036854775809", false, false, false, true},
                                           {"4294967296", true, true, false, true},
                                           {"+7", true, true, true, true},
                                           {"0x1F", true, true, true, true},
                                           {"1_000", true, true, true, true},
                                           {"1.5", false, false, false, true},
                                           {"2e3", false, false, false, true},
                                           {"inf", false, false, false, true},
                                           {"\"1\"", false, false, false, false},
                                           {"true", false, false, false, false}}) {
        auto v = parse_ok(c.text);
        uint64_t u = 0;
        int64_t i = 0;
        uint32_t u32 = 0;
        float f = 0;
        EXPECT_EQ(read_u64(v, u).ok(), c.u64) << c.text;
        EXPECT_EQ(read_i64(v, i).ok(), c.i64) << c.text;
        EXPECT_EQ(read_u32(v, u32).ok(), c.u32) << c.text;
        EXPECT_EQ(read_f32(v, f).ok(), c.f32) << c.text;
    }
    int64_t i = 0;
    // The lowest int64_t is a case of its own: without the sign, 9223372036854775808 is one above
    // the highest, so it cannot be read as a positive int64_t and then negated.
    ASSERT_EQ(core::failure_text(read_i64(parse_ok("-9223372036854775808"), i)), std::nullopt);
    EXPECT_EQ(i, std::numeric_limits<int64_t>::min());
}

TEST(SettingsTextReader, RecordsOptionalsAndEnumerations) {
    auto reader = [](const TextValue& v, int& a) {
        return read_record(v, "Rec", {"a"}, [&](const std::string& n, const TextValue& x) -> std::optional<core::Done> {
            // An empty optional tells read_record that the field is not known here, and its value
            // is skipped whatever its shape; a returned Done means the field was handled.
            if (n != "a") return std::nullopt;
            uint64_t value = 0;
            auto e = read_u64(x, value);
            a = static_cast<int>(value);
            return e;
        });
    };
    int a = 0;
    EXPECT_EQ(core::failure_text(reader(parse_ok("Rec(a:3)"), a)), std::nullopt);
    EXPECT_EQ(a, 3);
    EXPECT_EQ(core::failure_text(reader(parse_ok("(z:[1,\"x\",(q:None)],a:4,y:Other(1,2),w:{\"k\":[]})"), a)),
              std::nullopt);
    EXPECT_EQ(a, 4);
    EXPECT_FALSE(reader(parse_ok("Other(a:3)"), a).ok());
    // A duplicate is reported at its second value, here column 8, whereas a missing field is
    // reported at the start of the record.
    EXPECT_EQ(core::failure_text(reader(parse_ok("(a:3,a:3)"), a)), "line 1, column 8: the field `a` is given twice");
    EXPECT_EQ(core::failure_text(reader(parse_ok("(b:1)"), a)), "line 1, column 1: the field `a` of Rec is missing");
    EXPECT_FALSE(reader(parse_ok("()"), a).ok());
    EXPECT_FALSE(reader(parse_ok("(A:3)"), a).ok());  // names are matched exactly

    // present starts as true and none_reader gives a failure, so the None case passes only if the
    // flag is cleared and the reader's failure does not come back.
    bool present = true;
    auto none_reader = [](const TextValue&) { return core::Done(core::failed("not called")); };
    EXPECT_EQ(core::failure_text(read_optional(parse_ok("None"), present, none_reader)), std::nullopt);
    EXPECT_FALSE(present);
    for (auto bad : {"Nonesuch", "Some(1,2)", "Some", "1", "Maybe(1)"})
        EXPECT_FALSE(read_optional(parse_ok(bad), present, none_reader).ok()) << bad;

    size_t index = 9;
    EXPECT_EQ(core::failure_text(read_enum(parse_ok("Updated"), "SortKey", {"Name", "Updated"}, index)), std::nullopt);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(core::failure_text(read_enum(parse_ok("name"), "SortKey", {"Name", "Updated"}, index)),
              "line 1, column 1: unknown variant `name` of SortKey, expected `Name` or `Updated`");
}

}  // namespace
}  // namespace kivoro::app
