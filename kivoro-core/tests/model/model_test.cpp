/*
 * Checks the box, hidden-bit and subtree helpers on tables built by hand, with just the fields
 * each test reads filled in. The box tests start from the inverted empty state and grow it by
 * points and by other boxes. The subtree tests follow child indices from a starting object, down
 * to a chain of 500000 and up to an index the table doesn't hold, which has to end the process.
 */
#include "kivoro/core/model/model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kivoro::core {
namespace {

TEST(Aabb, EmptyBoxAndMerging) {
    Aabb box;
    EXPECT_TRUE(box.is_empty());
    EXPECT_EQ(box.min[0], std::numeric_limits<float>::max());
    EXPECT_EQ(box.max[2], -std::numeric_limits<float>::max());
    box.add_box(Aabb::empty());
    EXPECT_TRUE(box.is_empty());
    box.add_point({1, 2, 3});
    EXPECT_FALSE(box.is_empty());
    box.add_point({-1, 5, 0});
    EXPECT_EQ(box.min, (Vec3{-1, 2, 0}));
    EXPECT_EQ(box.max, (Vec3{1, 5, 3}));
    Aabb other;
    other.add_point({0, 0, 10});
    box.add_box(other);
    EXPECT_EQ(box.max, (Vec3{1, 5, 10}));
    EXPECT_EQ(box.min, (Vec3{-1, 0, 0}));
}

TEST(Aabb, OnlyXDecidesEmptinessAndNanIsKept) {
    Aabb flat;
    // Emptiness compares min and max on x alone: here 0 against 0, so the inverted y and z don't
    // count.
    flat.min = {0, 5, 5};
    flat.max = {0, 1, 1};  // y and z inverted, x not
    EXPECT_FALSE(flat.is_empty());
    Aabb box;
    float nan = std::numeric_limits<float>::quiet_NaN();
    // NaN must survive the min and max step, and since comparisons with NaN are false the box then
    // counts as filled, as does a parent that takes it in.
    box.add_point({nan, nan, nan});
    EXPECT_TRUE(std::isnan(box.min[0]));
    EXPECT_FALSE(box.is_empty());
    Aabb parent;
    parent.add_box(box);
    EXPECT_FALSE(parent.is_empty());
}

ModelTables with_rows(uint64_t scenes, std::vector<uint64_t> object_bits, std::vector<uint64_t> dimension_bits) {
    ModelTables m;
    m.scenes.resize(scenes);
    // Rounds up to whole 64-bit words: 65 scenes give (65 + 63) / 64 = 2 words per row.
    m.words_per_row = (scenes + 63) / 64;
    m.object_hidden_bits = std::move(object_bits);
    m.dimension_hidden_bits = std::move(dimension_bits);
    return m;
}

TEST(HiddenBits, RowsAndWords) {
    // Two objects, 65 scenes: object 1 hidden in scene 64 and in scene 2.
    ModelTables m = with_rows(65, {0, 0, 4, 1}, {0, 1});
    // Rows lie one after another, so object 1 owns words 2 and 3: the 4 is bit 2 for scene 2, and
    // the 1 is bit 0 of the second word, scene 64.
    EXPECT_FALSE(object_hidden_in_scene(m, 0, 64));
    EXPECT_TRUE(object_hidden_in_scene(m, 1, 64));
    EXPECT_TRUE(object_hidden_in_scene(m, 1, 2));
    EXPECT_FALSE(object_hidden_in_scene(m, 1, 0));
    EXPECT_TRUE(dimension_hidden_in_scene(m, 0, 64));
    EXPECT_FALSE(dimension_hidden_in_scene(m, 0, 0));
}

TEST(CollectSubtree, PreOrderChildrenInOrder) {
    // 0 > {1 > {3, 4}, 2 > 5}
    ModelTables m;
    m.objects.resize(6);
    m.objects[0].children = {1, 2};
    m.objects[1].children = {3, 4};
    m.objects[2].children = {5};
    // The 99 shows that the walk appends to the list and keeps what the caller already had in it.
    std::vector<uint32_t> out{99};
    collect_subtree(m, 0, out);
    EXPECT_EQ(out, (std::vector<uint32_t>{99, 0, 1, 3, 4, 2, 5}));
    out.clear();
    collect_subtree(m, 2, out);
    EXPECT_EQ(out, (std::vector<uint32_t>{2, 5}));
}

TEST(CollectSubtree, DeepChainsNeedNoCallStack) {
    ModelTables m;
    const uint32_t depth = 500000;
    m.objects.resize(depth);
    for (uint32_t i = 0; i + 1 < depth; ++i) m.objects[i].children = {i + 1};
    std::vector<uint32_t> out;
    collect_subtree(m, 0, out);
    ASSERT_EQ(out.size(), depth);
    EXPECT_EQ(out.back(), depth - 1);
}

TEST(CollectSubtreeDeath, IndexOutsideTheTableStops) {
    ModelTables m;
    m.objects.resize(1);
    std::vector<uint32_t> out;
    EXPECT_DEATH(collect_subtree(m, 1, out), "internal error: collect_subtree");
}

}  // namespace
}  // namespace kivoro::core
