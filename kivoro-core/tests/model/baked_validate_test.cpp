/*
 * Checks that validate_model_tables returns the text of the first fault in a model, or nullopt
 * when it finds none. A good model is copied, damaged by a small edit and validated, so the
 * expected text tells which check caught it and in what order the checks run. Small models are
 * also checked with the records first and through a read of a damaged file. Large synthetic models
 * are divided among threads, where the answer must not depend on the thread count.
 */
#include <functional>

#include <gtest/gtest.h>

#include "kivoro/testing/baked_fixture.hpp"
#include "kivoro/testing/synthetic.hpp"

namespace kivoro::core {
namespace {
using namespace testing;

TEST(ValidateModelTables, TheSmallModelPasses) {
    EXPECT_EQ(validate_model_tables(small_model()), std::nullopt);
    EXPECT_EQ(validate_model_tables(minimal_model()), std::nullopt);
}

// Each broken model fails with its text, through validation (whole, or the
// records first as a read does) and through a read of a file that carries it.
TEST(ValidateModelTables, EveryCheckHasItsText) {
    using Edit = std::function<void(ModelTables&)>;
    // The small model has two objects, tags and materials and three vertices, so 2 or 3 is often
    // the first value past the end. An edit must satisfy the earlier checks, or their text comes
    // first: vertex_end = 2 is in range, but leaves out vertex 2, which the triangle uses. With
    // words_per_row = 2^63, two objects give 2^64, which wraps to 0 in 64 bits and must still be
    // refused.
    const std::pair<Edit, std::string> cases[] = {
        {[](ModelTables& m) { m.objects.clear(); }, "empty model tables"},
        {[](ModelTables& m) { m.scenes.clear(); }, "empty model tables"},
        {[](ModelTables& m) { m.tags.clear(); }, "empty model tables"},
        {[](ModelTables& m) { m.parts[0].vertex_end = 4; }, "part out of range"},
        {[](ModelTables& m) { m.parts[0].vertex_start = 3, m.parts[0].vertex_end = 2; }, "part out of range"},
        {[](ModelTables& m) { m.parts[0].index_end = 4; }, "part out of range"},
        {[](ModelTables& m) { m.parts[0].object = 2; }, "part out of range"},
        {[](ModelTables& m) { m.parts[0].material = 2; }, "part out of range"},
        {[](ModelTables& m) { m.parts[0].tag = 2; }, "part out of range"},
        {[](ModelTables& m) { m.indices[2] = 3; }, "index out of range"},
        {[](ModelTables& m) { m.line_sets[0].point_end = 3; }, "line set out of range"},
        {[](ModelTables& m) { m.object_hidden_bits.pop_back(); }, "visibility tables"},
        {[](ModelTables& m) { m.dimension_hidden_bits.clear(); }, "visibility tables"},
        {[](ModelTables& m) { m.words_per_row = uint64_t{1} << 63; }, "visibility tables"},  // overflowing product
        {[](ModelTables& m) { m.scenes[1].tag_shown.pop_back(); }, "scene tag table"},
        // The six checks run in order: an earlier fault hides a later one.
        {[](ModelTables& m) { m.indices[0] = 9, m.scenes[0].tag_shown.clear(); }, "index out of range"},
        {[](ModelTables& m) { m.objects[0].kind = ObjectKind::Group; }, "the first object is not the root"},
        {[](ModelTables& m) { m.objects[0].parent = 0; }, "the first object is not the root"},
        {[](ModelTables& m) { m.objects[1].parent.reset(); }, "an object's parent does not come before it"},
        {[](ModelTables& m) { m.objects[1].parent = 1; }, "an object's parent does not come before it"},
        {[](ModelTables& m) { m.objects[0].children.clear(); }, "object children don't match their parents"},
        {[](ModelTables& m) {
             // Object 1 does have parent 0 but is listed twice, so looking up the parent of each
             // entry is not enough.
             m.objects[0].children = {1, 1};
         },
         "object children don't match their parents"},
        {[](ModelTables& m) { m.objects[0].children = {7}; }, "object children don't match their parents"},
        {[](ModelTables& m) { m.objects[1].children = {0}; }, "object children don't match their parents"},
        {[](ModelTables& m) { m.objects[1].tag = 2; }, "object tag out of range"},
        {[](ModelTables& m) { m.objects[1].effective_tag = 2; }, "object tag out of range"},
        {[](ModelTables& m) { m.objects[1].part_end = 2; }, "object parts out of range"},
        {[](ModelTables& m) { m.objects[1].first_part = 1, m.objects[1].part_end = 0; }, "object parts out of range"},
        {[](ModelTables& m) { m.objects[1].line_set_end = 2; }, "object line sets out of range"},
        {[](ModelTables& m) { m.parts[0].index_end = 2; }, "a part's index count is not a multiple of three"},
        {[](ModelTables& m) { m.parts[0].vertex_start = 1; }, "a part's triangles name vertices outside the part"},
        {[](ModelTables& m) { m.parts[0].vertex_end = 2; }, "a part's triangles name vertices outside the part"},
        {[](ModelTables& m) { m.line_sets[0].object = 2; }, "line set object out of range"},
        {[](ModelTables& m) { m.line_sets[0].point_end = 1; }, "a line set has an odd number of points"},
        {[](ModelTables& m) { m.materials[1].texture = 1; }, "material texture out of range"},
        {[](ModelTables& m) { m.textures[0].rgba.pop_back(); }, "texture size doesn't match its pixels"},
        {[](ModelTables& m) {
             // The size agrees, 0 * 1 * 4 = 0 bytes and no pixels, yet a texture with a zero side
             // is refused.
             m.textures[0] = Texture{0, 1, {}};
         },
         "texture size doesn't match its pixels"},
        {[](ModelTables& m) {
             // A wrapped product would be 0, the size of the empty pixel list, and the texture
             // would pass.
             m.textures[0] = Texture{0x80000000u, 0x80000000u, {}};
         },
         "texture size doesn't match its pixels"},  // 2^64 bytes: the product overflows
        {[](ModelTables& m) { m.dimensions[0].tag = 2; }, "dimension out of range"},
        {[](ModelTables& m) { m.dimensions[0].object = 2; }, "dimension out of range"},
        {[](ModelTables& m) {
             // Two words for each of two objects and for one dimension make 4 and 2 words. The
             // tables then have the right size, so the row width itself is what fails.
             m.words_per_row = 2;
             m.object_hidden_bits.resize(4);
             m.dimension_hidden_bits.resize(2);
         },
         "hidden-bit rows don't match the scene count"},
        {[](ModelTables& m) { m.start_scene = 0; }, "start scene out of range"},
        {[](ModelTables& m) { m.start_scene = 2; }, "start scene out of range"},
    };
    for (const auto& [edit, text] : cases) {
        ModelTables m = small_model();
        edit(m);
        EXPECT_EQ(validate_model_tables(m), text);
        // As a read checks: the records first, the geometry once it is there.
        EXPECT_EQ(validate_model_tables(m, 1, model_records_pass(m)), text);
        // The writer refuses damaged tables, so craft_file makes the file. The read gives the same
        // text behind its prefix.
        EXPECT_EQ(read_error(craft_file(m)), "corrupt baked model: " + text);
    }
}

TEST(ValidateModelTables, RowWidthFollowsTheSceneCount) {
    ModelTables m = minimal_model();
    // A row holds one bit per scene in 64-bit words, so 64 scenes fill one word and the 65th needs
    // a second.
    m.scenes.assign(64, Scene{"s", std::nullopt, {1}});
    EXPECT_EQ(validate_model_tables(m), std::nullopt);
    m.scenes.push_back(Scene{"s65", std::nullopt, {1}});
    EXPECT_EQ(validate_model_tables(m), "hidden-bit rows don't match the scene count");
    // Width and table must change together: one object times two words is two entries.
    m.words_per_row = 2;
    m.object_hidden_bits = {0, 1};
    EXPECT_EQ(validate_model_tables(m), std::nullopt);
}

// Checks shared by several threads answer as one thread does, with the
// earliest fault when there are several.
TEST(ValidateModelTables, SeveralThreadsFindTheFirstFault) {
    const ModelTables big = make_synthetic_frame(synthetic_options_for_triangles(400'000));
    ASSERT_GT(big.indices.size(), std::size_t{1} << 20);  // two ranges of indices
    ASSERT_GT(big.parts.size(), 4096u);
    // Copies of a part near each end, from which the cases below take their index and vertex
    // ranges.
    const Part early = big.parts[10];
    const Part late = big.parts[big.parts.size() - 10];
    // vertex_end is one past a part's last vertex, so an index set to it leaves the part but stays
    // within the model. An index of vertices.size() is outside the model, which an earlier check
    // reports.
    const std::vector<std::pair<std::function<void(ModelTables&)>, std::optional<std::string>>> cases = {
        {[](ModelTables&) {}, std::nullopt},
        {[](ModelTables& m) { m.indices.back() = static_cast<uint32_t>(m.vertices.size()); }, "index out of range"},
        {[&](ModelTables& m) { m.indices[late.index_start] = late.vertex_end; },
         "a part's triangles name vertices outside the part"},
        {[&](ModelTables& m) {
             // The late part has the triangle fault and part 10 the count fault, so the count's
             // text must win even if another thread finds its fault sooner.
             m.indices[late.index_start] = late.vertex_end;
             m.parts[10].index_end -= 1;
         },
         "a part's index count is not a multiple of three"},
        {[&](ModelTables& m) {
             // The kinds are swapped here. With the case before, this shows that the part's
             // position decides, not the kind of fault.
             m.parts[big.parts.size() - 10].index_end -= 1;
             m.indices[early.index_start] = early.vertex_end;
         },
         "a part's triangles name vertices outside the part"},
    };
    for (const auto& [damage, text] : cases) {
        ModelTables m = big;
        damage(m);
        EXPECT_EQ(validate_model_tables(m, 1), text);
        EXPECT_EQ(validate_model_tables(m, 4), text);
    }
}

// The object checks shared by several threads (as a read runs them beside
// its geometry) answer as one thread does, whichever ranges the faults are in.
TEST(ValidateModelTables, SeveralThreadsCheckTheObjectsAsOneDoes) {
    const ModelTables big = make_synthetic_frame(synthetic_options_for_triangles(400'000));
    const uint32_t n = static_cast<uint32_t>(big.objects.size());
    ASSERT_GT(n, 3u * 4096);  // several ranges of objects
    // A late parent and a child of it, and an object of the first range with a child.
    uint32_t late = n - 1;
    while (big.objects[late].children.empty()) --late;
    const uint32_t late_child = big.objects[late].children[0];
    uint32_t early = 1;
    while (big.objects[early].children.empty()) ++early;
    // With the next line, keeps the two parents more than 4096 objects apart, so they fall in
    // different ranges.
    ASSERT_GT(late, 2u * 4096);
    ASSERT_LT(early, 4096u);
    // The child cases are a child claimed by a second parent, one listed twice and one that its
    // parent no longer lists. The first involves two ranges, so no range can settle it from its
    // own objects alone.
    const std::vector<std::pair<std::function<void(ModelTables&)>, std::optional<std::string>>> cases = {
        {[](ModelTables&) {}, std::nullopt},
        {[&](ModelTables& m) {
             // The tag fault is in the last object and the missing parent in the first range, so
             // the parent's text must win.
             m.objects[n - 1].tag = 999;
             m.objects[early].parent.reset();
         },
         "an object's parent does not come before it"},
        {[&](ModelTables& m) { m.objects[n - 1].effective_tag = 999; }, "object tag out of range"},
        // A child claimed by an object of another range than its parent's.
        {[&](ModelTables& m) { m.objects[early].children.push_back(late_child); },
         "object children don't match their parents"},
        {[&](ModelTables& m) { m.objects[late].children.push_back(late_child); },
         "object children don't match their parents"},
        {[&](ModelTables& m) { m.objects[late].children.erase(m.objects[late].children.begin()); },
         "object children don't match their parents"},
    };
    for (const auto& [damage, text] : cases) {
        ModelTables m = big;
        damage(m);
        EXPECT_EQ(validate_model_tables(m, 4), text);
        // model_records_pass tells only whether the records hold. The damage here is all in object
        // records, so it must fail exactly when a text is expected.
        EXPECT_EQ(model_records_pass(m, 4), !text.has_value());
        EXPECT_EQ(model_records_pass(m, 1), !text.has_value());
    }
}

}  // namespace
}  // namespace kivoro::core
