/*
 * Checks grid frames from raw axes to the list of grids in a model. Two axis directions are made
 * orthonormal, written as text into an attribute dictionary, read back as triples and turned into
 * a frame again. The dictionary tests feed both written and hand-made text to the reader, and the
 * last test adds the classification and naming that list_grids needs.
 */
#include "kivoro/core/queries/grid.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "kivoro/testing/query_fixtures.hpp"

namespace kivoro::core {
namespace {

// Stores the texts as given, with no check or normalising, so tests can build dictionaries that
// make_frame_dictionary would refuse to write.
AttributeDictionary frame_dict(std::string origin, std::string x, std::string y, std::string z) {
    return AttributeDictionary{
        std::string(kFrameDictionaryName),
        {{"origin", "String", origin}, {"x", "String", x}, {"y", "String", y}, {"z", "String", z}}};
}

TEST(OrthonormalFrame, NormalisesAndOrthogonalises) {
    // y loses its part along x before it is normalised: (1, 1, 0) minus (1, 0, 0) leaves (0, 1,
    // 0), and z is their cross product.
    auto f = orthonormal_frame({2, 0, 0}, {1, 1, 0});
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)[0], (Vec3{1, 0, 0}));
    EXPECT_EQ((*f)[1], (Vec3{0, 1, 0}));
    EXPECT_EQ((*f)[2], (Vec3{0, 0, 1}));
    // Left-handed input still gives z = x cross y.
    auto g = orthonormal_frame({0, 1, 0}, {1, 0, 0});
    ASSERT_TRUE(g);
    EXPECT_EQ((*g)[2], (Vec3{0, 0, -1}));
    // No frame comes from a zero axis, from parallel or opposite axes, which leave nothing of y,
    // or from values that are not finite.
    EXPECT_FALSE(orthonormal_frame({0, 0, 0}, {0, 1, 0}));
    EXPECT_FALSE(orthonormal_frame({1, 0, 0}, {-3, 0, 0}));
    EXPECT_FALSE(orthonormal_frame({NAN, 0, 0}, {0, 1, 0}));
    EXPECT_FALSE(orthonormal_frame({INFINITY, 0, 0}, {0, 1, 0}));
}

TEST(MakeFrameDictionary, WritesShortestDecimalsThatReadBackBitForBit) {
    auto d = make_frame_dictionary({1, 0.5, -0.0}, {2, 0, 0}, {1, 1, 0});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->name, "Calvorin Kivoro::Frame");
    ASSERT_EQ(d->entries.size(), 4u);
    // The sign of a negative zero is written too, as "-0"; without it the value would not read
    // back bit for bit.
    EXPECT_EQ(d->entries[0], (AttributeEntry{"origin", "String", "1 0.5 -0"}));
    EXPECT_EQ(d->entries[1], (AttributeEntry{"x", "String", "1 0 0"}));
    EXPECT_EQ(d->entries[2], (AttributeEntry{"y", "String", "0 1 0"}));
    EXPECT_EQ(d->entries[3], (AttributeEntry{"z", "String", "0 0 1"}));
    EXPECT_EQ(make_frame_dictionary({0, 0, 0}, {1e-7, 0, 0}, {0, 1, 0})->entries[0].value, "0 0 0");
    // Small values are written out in full without an exponent. As an axis, the same 1e-7 is long
    // enough to be normalised.
    EXPECT_EQ(make_frame_dictionary({1e-7, 0, 0}, {1, 0, 0}, {0, 1, 0})->entries[0].value, "0.0000001 0 0");
    EXPECT_FALSE(make_frame_dictionary({0, 0, 0}, {0, 0, 0}, {0, 1, 0}));

    // The fixed seed gives the same 200 frames on every run. The factor 1e-6 keeps the second
    // origin coordinate within 0.01, so long decimals are covered as well.
    std::mt19937_64 rng(4);
    std::uniform_real_distribution<double> u(-1e4, 1e4);
    for (int k = 0; k < 200; ++k) {
        DVec3 origin{u(rng), u(rng) * 1e-6, u(rng)}, x{u(rng), u(rng), u(rng)}, y{u(rng), u(rng), u(rng)};
        auto dict = make_frame_dictionary(origin, x, y);
        ASSERT_TRUE(dict);
        auto axes = orthonormal_frame(x, y);
        // Origins are rounded to float before they are written, so the expected value has to be
        // the rounded one. The bits are compared because == would take -0 and 0 as equal.
        Vec3 origin32{static_cast<float>(origin[0]), static_cast<float>(origin[1]), static_cast<float>(origin[2])};
        const Vec3 written[4] = {origin32, (*axes)[0], (*axes)[1], (*axes)[2]};
        const char* keys[4] = {"origin", "x", "y", "z"};
        for (int e = 0; e < 4; ++e) {
            auto back = attribute_triple(dict->entries, keys[e]);
            ASSERT_TRUE(back) << dict->entries[e].value;
            for (int a = 0; a < 3; ++a)
                EXPECT_EQ(std::bit_cast<uint32_t>((*back)[a]), std::bit_cast<uint32_t>(written[e][a]))
                    << dict->entries[e].value;
        }
        // Reading the frame normalises the stored axes again: equal to within rounding.
        auto frame = read_grid_frame({*dict});
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->origin, origin32);
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(frame->x[a], (*axes)[0][a], 1e-7);
    }
}

TEST(AttributeTriple, Values) {
    struct Case {
        const char* value;
        std::optional<Vec3> want;
    };
    // Signs, exponents, a bare leading or trailing point and the no-break space U+00A0 are
    // accepted. 1e-50 is too small for a float and becomes 0, while 1e39 is above the largest
    // float, about 3.4e38, and is refused. Exactly three numbers are needed, with nothing attached
    // to them.
    const Case cases[] = {
        {"1 2 3", Vec3{1, 2, 3}},   {"  -1.5\t+2e1\u00a0 .5  ", Vec3{-1.5f, 20, 0.5f}},
        {"1. 2 3", Vec3{1, 2, 3}},  {"1e-50 0 0", Vec3{0, 0, 0}},
        {"1,2,3", std::nullopt},    {"[1 2 3]", std::nullopt},
        {"1 2 3 4", std::nullopt},  {"1 2", std::nullopt},
        {"1 2 inf", std::nullopt},  {"nan 0 0", std::nullopt},
        {"1e39 0 0", std::nullopt}, {"1 2 3m", std::nullopt},
        {". 2 3", std::nullopt},    {"1e 2 3", std::nullopt},
        {"--1 2 3", std::nullopt},  {"0x10 2 3", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(attribute_triple({{"k", "String", c.value}}, "k"), c.want) << c.value;
    // The first entry with the exact key decides; a later one is not looked at.
    EXPECT_FALSE(attribute_triple({{"k", "String", "x"}, {"k", "String", "1 2 3"}}, "k"));
    EXPECT_FALSE(attribute_triple({{"K", "String", "1 2 3"}}, "k"));
}

TEST(ReadGridFrame, NeedsAllFourReadableEntriesInTheFirstDictionary) {
    auto good = frame_dict("1 2 3", "2 0 0", "1 1 0", "0 0 1");
    auto frame = read_grid_frame({good});
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, (GridFrame{{1, 2, 3}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}));
    // z only needs to be readable: it is recomputed.
    EXPECT_EQ(read_grid_frame({frame_dict("0 0 0", "1 0 0", "0 1 0", "0 0 -5")})->z, (Vec3{0, 0, 1}));
    // A z with two numbers spoils the frame even though its value would not be used.
    EXPECT_FALSE(read_grid_frame({frame_dict("0 0 0", "1 0 0", "0 1 0", "0 0")}));
    EXPECT_FALSE(read_grid_frame({frame_dict("0 0", "1 0 0", "0 1 0", "0 0 1")}));
    // Here all four entries can be read, but x and y are parallel, so no frame can be formed.
    EXPECT_FALSE(read_grid_frame({frame_dict("0 0 0", "1 0 0", "2 0 0", "0 0 1")}));
    auto broken = frame_dict("0 0 0", "0 0 0", "0 1 0", "0 0 1");
    EXPECT_FALSE(read_grid_frame({broken, good}));  // only the first such dictionary counts
    auto other = good;
    // The dictionary name must match in upper and lower case.
    other.name = "calvorin kivoro::frame";
    EXPECT_FALSE(read_grid_frame({other}));
}

// A grid object classified by Gravlok and carrying a frame.
uint32_t add_grid(testing::TestModel& t, const std::string& name, Vec3 origin, bool frame = true) {
    // A grid needs both dictionaries: the classification and the frame. Passing false leaves out
    // the frame, so the object must not be listed.
    uint32_t o = t.object(name);
    auto& info = t.info(o);
    info.dictionaries.push_back({"Gravlok", {{"Class", "String", "Gravlok::Grid"}}});
    if (frame)
        info.dictionaries.push_back(*make_frame_dictionary({origin[0], origin[1], origin[2]}, {1, 0, 0}, {0, 1, 0}));
    return o;
}

TEST(ListGrids, GridsInObjectOrderWithUniqueNames) {
    testing::TestModel t;
    uint32_t a = add_grid(t, " Main ", {0, 0, 0});
    add_grid(t, "no frame", {0, 0, 0}, false);
    uint32_t not_grid = t.object("frame only");
    t.info(not_grid).dictionaries.push_back(*make_frame_dictionary({0, 0, 0}, {1, 0, 0}, {0, 1, 0}));
    uint32_t b = add_grid(t, "", {0, 0, 5});
    uint32_t c = add_grid(t, "  ", {0, 0, 6});
    uint32_t d = add_grid(t, "Grid (2)", {0, 0, 7});
    uint32_t e = add_grid(t, "Main", {1, 0, 0});
    uint32_t f = add_grid(t, "Main", {2, 0, 0});
    t.finish();
    // Blank labels fall back to the object name; make them blank there too.
    t.m.objects[b].name = "";
    t.m.objects[c].name = " ";
    auto grids = list_grids(t.m);
    std::vector<std::pair<std::string, uint32_t>> got;
    for (const auto& g : grids) got.push_back({g.name, g.object});
    // "Grid (2)" is a real label, so the second unnamed grid takes the next free number.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, uint32_t>>{
                       {"Main", a}, {"Grid", b}, {"Grid (3)", c}, {"Grid (2)", d}, {"Main (2)", e}, {"Main (3)", f}}));
    EXPECT_EQ(grids[1].frame.origin, (Vec3{0, 0, 5}));
}

}  // namespace
}  // namespace kivoro::core
