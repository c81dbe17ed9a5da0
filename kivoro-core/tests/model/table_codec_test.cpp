#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "kivoro/testing/baked_fixture.hpp"
#include "kivoro/testing/synthetic.hpp"

namespace kivoro::core {
namespace {
using namespace testing;

// A file whose section 1 is `s1`; sections 2 to 4 empty.
Bytes file_with_tables(const Bytes& s1) {
    Bytes f = magic();
    Bytes sec = section(s1);
    f.insert(f.end(), sec.begin(), sec.end());
    for (int i = 0; i < 3; ++i) put_u32(f, 0);
    return f;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes kTexts(5, 0);    // five empty texts
const Bytes kOrigin(24, 0);  // [f64; 3]
const Bytes kNone{0};        // empty sequence / absent value
// The empty box: the largest finite f32 three times, then its negative.
const Bytes kEmptyBox{0xFF, 0xFF, 0x7F, 0x7F, 0xFF, 0xFF, 0x7F, 0x7F, 0xFF, 0xFF, 0x7F, 0x7F,
                      0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF};

TEST(TableCodec, EncodesTheDocumentedBytes) {
    ModelTables m = minimal_model();
    m.scenes.assign(4, Scene{"", std::nullopt, {1}});
    m.start_scene = 3;
    m.objects[0].name = "";
    m.words_per_row = 300;
    m.object_hidden_bits = {~uint64_t{0}};
    m.bounds = Aabb{{0, 0, 0}, {0, 0, 0}};
    const Bytes scene{0x00, 0x00, 0x01, 0x01};  // name, no camera, one tag shown
    const Bytes expected = cat({
        kTexts,
        kOrigin,
        {0x04},
        scene,
        scene,
        scene,
        scene,
        {0x01, 0x03},                                                      // start scene 3
        {0x01, 0x08, 'U', 'n', 't', 'a', 'g', 'g', 'e', 'd', 0x00, 0x01},  // one tag
        kNone,
        kNone,                                                                     // materials, textures
        {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // root up to line sets
        kEmptyBox,                                                                 // root's empty box
        {0x00, 0x00},                                                              // member, plate
        kNone,
        kNone,
        kNone,                                                               // parts, line sets, dimensions
        {0xAC, 0x02},                                                        // 300 words per row
        {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},  // all-ones word
        kNone,
        Bytes(24, 0),
    });
    EXPECT_EQ(serialize_model_tables(m), expected);
    auto back = deserialize_model_tables(expected);
    ASSERT_TRUE(back.ok());
    m.vertices.clear();
    EXPECT_EQ(back.value(), m);
}

TEST(TableCodec, VarintsOfEveryLengthRoundTrip) {
    ModelTables m = minimal_model();
    const std::pair<uint64_t, Bytes> cases[] = {
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {16384, {0x80, 0x80, 0x01}},
        {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
    };
    for (const auto& [value, bytes] : cases) {
        m.objects[0].tag = static_cast<uint32_t>(value);
        const Bytes enc = serialize_model_tables(m);
        // The root's tag follows name, kind, parent and children.
        const Bytes prefix = cat({kTexts,
                                  kOrigin,
                                  {0x01, 0x05, 'M', 'o', 'd', 'e', 'l', 0x00, 0x01, 0x01},
                                  kNone,
                                  {0x01, 0x08, 'U', 'n', 't', 'a', 'g', 'g', 'e', 'd', 0x00, 0x01},
                                  kNone,
                                  kNone,
                                  {0x01, 0x04, 'r', 'o', 'o', 't', 0x00, 0x00, 0x00}});
        ASSERT_EQ(Bytes(enc.begin(), enc.begin() + prefix.size()), prefix);
        EXPECT_EQ(Bytes(enc.begin() + prefix.size(), enc.begin() + prefix.size() + bytes.size()), bytes) << value;
        auto back = deserialize_model_tables(enc);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(back.value().objects[0].tag, value);
    }
}

TEST(TableCodec, LongerThanNeededVarintsAreAccepted) {
    const Bytes s1 = cat({{0x80, 0x00},
                          Bytes(4, 0),
                          kOrigin,
                          kNone,
                          kNone,
                          kNone,
                          kNone,
                          kNone,
                          kNone,
                          kNone,
                          kNone,
                          kNone,
                          {0x81, 0x00},
                          kNone,
                          kNone,
                          Bytes(24, 0)});
    auto back = deserialize_model_tables(s1);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value().words_per_row, 1u);
}

// Section-1 bytes that fail, each with the text the reader shows.
TEST(TableCodec, DecodingFaultsReachTheReaderWithTheirTexts) {
    const std::string end = "corrupt baked model: Hit the end of buffer, expected more data";
    const std::string too_long = "corrupt baked model: a variable-length integer didn't terminate";
    const std::string bad_bool = "corrupt baked model: Found a bool that wasn't 0 or 1";
    const std::string utf8 = "corrupt baked model: Tried to parse invalid utf-8";
    const std::string optional = "corrupt baked model: the marker of an optional value wasn't 0 or 1";
    const std::string general = "corrupt baked model: the model tables could not be decoded";
    const Bytes upto_tags = cat({kTexts, kOrigin, kNone, kNone});      // no scenes, no start scene
    const Bytes upto_objects = cat({upto_tags, kNone, kNone, kNone});  // no tags, materials, textures
    const std::pair<Bytes, std::string> cases[] = {
        {{}, end},
        {{0x05, 'A', 'B', 'C'}, end},                                   // text longer than what remains
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, end},  // a count no file can hold
        {{0x02, 0xC3, 0x28}, utf8},
        {{0x03, 0xED, 0xA0, 0x80}, utf8},  // a surrogate
        {{0x02, 0xC0, 0x80}, utf8},        // an overlong form
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, too_long},
        {cat({upto_tags, kNone, {0x01, 0x00}, Bytes(16, 0), {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x10}}), too_long},
        {cat({kTexts, kOrigin, kNone, {0x02}}), optional},                             // start scene marker
        {cat({kTexts, kOrigin, {0x01, 0x00, 0x00, 0x01, 0x02}}), bad_bool},            // tag_shown element
        {cat({kTexts, kOrigin, {0x01, 0x00, 0x01}, Bytes(36, 0), {0x02}}), bad_bool},  // perspective
        {cat({upto_tags, {0x01, 0x00, 0x00, 0x02}}), bad_bool},                        // body
        {cat({upto_tags, {0x01, 0x00, 0x02}}), optional},                              // tag colour marker
        {cat({upto_objects, {0x01, 0x00, 0x03}}), general},                            // object kind 3
        {cat({upto_objects,
              {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
              Bytes(24, 0),
              {0x02}}),
         bad_bool},  // member
    };
    for (const auto& [s1, text] : cases) {
        EXPECT_EQ(read_error(file_with_tables(s1)), text) << ::testing::PrintToString(s1);
    }
}

TEST(TableCodec, EveryCutShortEncodingEndsTheBuffer) {
    const Bytes enc = serialize_model_tables(small_model());
    for (std::size_t n = 0; n < enc.size(); ++n) {
        auto r = deserialize_model_tables(std::span<const uint8_t>(enc.data(), n));
        ASSERT_FALSE(r.ok()) << n;
        EXPECT_EQ(r.error(), baked_corrupt("Hit the end of buffer, expected more data")) << n;
    }
}

TEST(TableCodec, DecodedRecordsStayWithinTheMemoryLimit) {
    // A million empty dictionaries are a few bytes each on file but far more in memory.
    ModelTables m = small_model();
    m.objects[1].info->dictionaries.resize(1'000'000);
    const Bytes enc = serialize_model_tables(m);
    auto r = deserialize_model_tables(enc, 4u << 20);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), baked_corrupt(kModelTooLargeText));
    EXPECT_TRUE(deserialize_model_tables(enc).ok());
}

// Tables large enough to be decoded in ranges on several threads: whole, cut
// short, damaged in a late row or over the memory limit, four threads give
// what one gives, tables or the same failure.
TEST(TableCodec, SeveralThreadsDecodeWhatOneDoes) {
    ModelTables m = make_synthetic_frame_of_objects(20'000);
    m.vertices.clear();
    m.indices.clear();
    m.line_points.clear();
    ASSERT_GT(m.parts.size(), 8192u);
    m.objects[m.objects.size() - 3].name = "late-row-name";
    const Bytes enc = serialize_model_tables(m);
    const std::string late = "late-row-name";
    const std::size_t name_at = static_cast<std::size_t>(std::search(enc.begin(), enc.end(), late.begin(), late.end()) -
                                                         enc.begin());
    ASSERT_LT(name_at, enc.size());
    auto damaged = [&](std::size_t at, uint8_t value) {
        Bytes d = enc;
        d[at] = value;
        return d;
    };
    struct Case {
        Bytes bytes;
        uint64_t limit;
    };
    const uint64_t all = std::numeric_limits<uint64_t>::max();
    std::vector<Case> cases = {
        {enc, all},
        {damaged(name_at, 0xFF), all},      // not UTF-8
        {damaged(name_at - 1, 0x7F), all},  // the name's length runs past the row
        {enc, 1u << 20},
        {enc, 8u << 20},
    };
    for (int k = 1; k < 8; ++k) cases.push_back({Bytes(enc.begin(), enc.begin() + enc.size() * k / 8), all});
    for (const Case& c : cases) {
        const auto one = deserialize_model_tables(c.bytes, c.limit, 1);
        const auto four = deserialize_model_tables(c.bytes, c.limit, 4);
        const bool same = one.ok() == four.ok() &&
                          (one.ok() ? one.value() == four.value() : one.error() == four.error());
        EXPECT_TRUE(same) << c.bytes.size() << " bytes, limit " << c.limit;
    }
    const auto whole = deserialize_model_tables(enc, all, 4);
    ASSERT_TRUE(whole.ok());
    EXPECT_TRUE(whole.value() == m);
}

}  // namespace
}  // namespace kivoro::core
