#include <gtest/gtest.h>

#include <set>

#include "kivoro/testing/gpu_fixture.hpp"
#include "kivoro/app/render/draw_lists.hpp"

namespace kivoro::app {
namespace {

using testing::GpuTest;
using testing::ModelMaker;

// Objects 0..5: a weld (1) with a child (2), a second weld (3), pieces 4 and 5;
// each has one square, weld 1 and piece 4 have edge lines.
core::ModelTables welds_and_pieces() {
    ModelMaker mk;
    const uint32_t white = mk.material({1, 1, 1, 1});
    const uint32_t root = mk.object();
    const uint32_t weld = mk.object(root);
    mk.square(weld, white, 0, 0, 0.5f, 0);
    mk.lines(weld, {{0, 0, 0}, {1, 0, 0}});
    const uint32_t child = mk.object(weld);
    mk.square(child, white, 1, 0, 0.5f, 0);
    const uint32_t weld2 = mk.object(root);
    mk.square(weld2, white, 2, 0, 0.5f, 0);
    const uint32_t piece = mk.object(root);
    mk.square(piece, white, 3, 0, 0.5f, 0);
    mk.lines(piece, {{3, 0, 0}, {4, 0, 0}});
    const uint32_t piece2 = mk.object(root);
    mk.square(piece2, white, 4, 0, 0.5f, 0);
    return mk.finish();
}

// Three pieces in two stages: positions 0, 1 (stage 0) and 2 (stage 1);
// objects 4, 5, 2 hold them, object 3 is attached by tag.
core::ErectionSequence plan() {
    core::ErectionSequence s;
    s.stages = {core::ErectionStage{0, 2, 0, 1, core::PieceKind::Column},
                core::ErectionStage{2, 3, 0, 1, core::PieceKind::Beam}};
    s.pieces.resize(3);
    s.stage_ends = {2, 3};
    s.placements.resize(6);
    s.placements[4] = {core::PlacementKind::Piece, 0, 0};
    s.placements[5] = {core::PlacementKind::Piece, 1, 0};
    s.placements[2] = {core::PlacementKind::Piece, 2, 1};
    s.placements[3] = {core::PlacementKind::Attached, 0, 1};
    return s;
}

struct Source {
    core::ModelTables model = welds_and_pieces();
    std::vector<uint32_t> welds{1, 3};
    std::set<uint32_t> done{3};
    std::vector<uint32_t> chain{0, 3};
    std::vector<core::ErectionSequence> plans{plan()};
    DrawListSource make() {
        DrawListSource s;
        s.model = &model;
        s.field_welds_shown = 1;
        s.field_welds = welds;
        s.is_weld_done = [this](uint32_t w) { return done.count(w) > 0; };
        s.erection_plans = plans;
        return s;
    }
};

TEST(HighlightLists, WeldsSplitByDoneWithTheirSubtrees) {
    Source src;
    auto s = src.make();
    auto lists = highlight_lists(s);
    EXPECT_TRUE(lists[0].empty());
    EXPECT_EQ(lists[1], (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(lists[2], (std::vector<uint32_t>{3}));
    EXPECT_TRUE(lists[3].empty());

    // A completed weld that is also selected is listed in both classes.
    s.selection_chain = src.chain;
    s.focused = 1;
    lists = highlight_lists(s);
    EXPECT_EQ(lists[2], (std::vector<uint32_t>{3}));
    EXPECT_EQ(lists[3], (std::vector<uint32_t>{3}));

    s.field_welds_shown = 0;  // switch off: both weld classes empty, whatever is done
    s.selected_welds = src.welds;
    lists = highlight_lists(s);
    EXPECT_TRUE(lists[1].empty());
    EXPECT_TRUE(lists[2].empty());
    EXPECT_EQ(lists[3], (std::vector<uint32_t>{3, 1, 2, 3}));

    // A Ctrl-selected weld that the visibility bytes hide is still highlighted.
    std::vector<uint8_t> visible(src.model.objects.size(), 1);
    visible[1] = visible[2] = 0;
    s.visibility = visible;
    EXPECT_EQ(highlight_lists(s)[3], (std::vector<uint32_t>{3, 1, 2, 3}));
}

TEST(HighlightLists, ErectionRangeByStageOrByPiece) {
    Source src;
    auto s = src.make();
    s.field_welds_shown = 0;
    s.playback = ErectionPhase::Stepping;
    struct Case {
        uint64_t step;
        uint8_t piece_by_piece;
        std::vector<uint32_t> objects;
    };
    const Case cases[] = {
        {0, 0, {}},   {1, 0, {4}}, {2, 0, {4, 5}},  // the middle of stage 0: both pieces so far
        {2, 1, {5}},                                // piece by piece: the last one only
        {3, 0, {2}},                                // stage 1 holds position 2; the attached object 3 is not listed
        {99, 0, {2}},                               // a step past the piece count acts as the count
    };
    for (const auto& c : cases) {
        s.erection_step = c.step;
        s.piece_by_piece = c.piece_by_piece;
        EXPECT_EQ(highlight_lists(s)[0], c.objects) << "step " << c.step << " piece " << int(c.piece_by_piece);
    }
    s.erection_step = 2;
    s.playback = ErectionPhase::Complete;  // shown complete
    EXPECT_TRUE(highlight_lists(s)[0].empty());
    s.playback = ErectionPhase::Stepping;
    s.erection_plan = 7;  // clamped to the last plan
    EXPECT_EQ(highlight_lists(s)[0], (std::vector<uint32_t>{4, 5}));
}

class DrawLists : public GpuTest {};

TEST_F(DrawLists, UploadsIndexListsAndClearsTheFlags) {
    Source src;
    renderer->upload_plan(src.model, 1024);
    std::vector<uint8_t> visible(src.model.objects.size(), 1);
    visible[3] = 0;
    uint8_t draw = 1, hl = 0;
    auto s = src.make();
    s.visibility = visible;
    s.draw_lists_dirty = &draw;
    s.highlights_dirty = &hl;
    renderer->upload_draw_lists(s);
    EXPECT_EQ(draw, 0);
    EXPECT_EQ(renderer->generation, 2u);
    EXPECT_EQ(renderer->uploaded_visibility, visible);
    size_t indices = 0;
    for (const auto& c : renderer->mesh_chunks) {
        indices += c.index_count;
        EXPECT_EQ(c.lists.indices.capacity(), 0u);  // held by the index buffer only
    }
    EXPECT_EQ(indices, 4u * 6);  // five squares, one hidden
    uint32_t points = 0;
    for (const auto& c : renderer->line_chunks) points += c.index_count;
    EXPECT_EQ(points, 4u);
    EXPECT_FALSE(renderer->hl_vb);  // highlights flag was clear

    // Hiding everything leaves empty lists; the buffers stay.
    std::fill(visible.begin(), visible.end(), 0);
    draw = 1;
    const GLuint ib = renderer->mesh_chunks[0].ib.id();
    renderer->upload_draw_lists(s);
    EXPECT_EQ(renderer->mesh_chunks[0].index_count, 0u);
    EXPECT_EQ(renderer->mesh_chunks[0].ib.id(), ib);

    // Nothing dirty: nothing happens.
    renderer->upload_draw_lists(s);
    EXPECT_EQ(renderer->generation, 3u);
}

TEST_F(DrawLists, HighlightBuffersHoldTheClassesInOrder) {
    Source src;
    renderer->upload_plan(src.model, 1024);
    uint8_t draw = 0, hl = 1;
    auto s = src.make();
    s.draw_lists_dirty = &draw;
    s.highlights_dirty = &hl;
    s.field_welds_shown = 0;
    renderer->upload_draw_lists(s);
    EXPECT_EQ(hl, 0);
    EXPECT_FALSE(renderer->hl_vb);
    EXPECT_FALSE(renderer->hl_ib);
    EXPECT_FALSE(renderer->hl_lines);
    EXPECT_EQ(renderer->hl_triangles, 0u);
    EXPECT_EQ(renderer->hl_points, 0u);

    s.field_welds_shown = 1;
    s.selection_chain = src.chain;
    s.focused = 1;  // weld 3, completed and selected: copied twice
    hl = 1;
    renderer->upload_draw_lists(s);
    EXPECT_EQ(renderer->hl_triangles, 2u * 4);  // pending 1 and 2, completed 3, selected 3
    EXPECT_FALSE(renderer->hl_lines);           // the selection has no edge lines
    EXPECT_EQ(gl::object_label(GL_BUFFER, renderer->hl_vb.id()), "hl vb");
    std::vector<GpuVertex> vertices(16);
    glGetNamedBufferSubData(renderer->hl_vb.id(), 0, 16 * sizeof(GpuVertex), vertices.data());
    EXPECT_EQ(vertices[0].color, kHighlightColors[1]);
    EXPECT_EQ(vertices[8].color, kHighlightColors[2]);
    EXPECT_EQ(vertices[12].color, kHighlightColors[3]);
    std::vector<uint32_t> indices(24);
    glGetNamedBufferSubData(renderer->hl_ib.id(), 0, 96, indices.data());
    EXPECT_EQ(indices[6], 4u);  // the second square's indices start at its base
    EXPECT_EQ(indices[23], 15u);

    s.selection_chain = std::span<const uint32_t>(src.chain).subspan(0, 1);
    s.focused = 0;  // the root: its subtree, with the edge lines of weld 1 and piece 4
    s.field_welds_shown = 0;
    hl = 1;
    renderer->upload_draw_lists(s);
    EXPECT_EQ(renderer->hl_triangles, 2u * 5);
    EXPECT_EQ(renderer->hl_points, 4u);
    EXPECT_EQ(gl::object_label(GL_BUFFER, renderer->hl_lines.id()), "hl lines");
}

}  // namespace
}  // namespace kivoro::app
