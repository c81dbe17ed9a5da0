/*
 * Checks how a model gets from CPU tables into GPU buffers and textures, starting with the pure
 * packing and image reduction steps and going on to whole uploads read back through GL. An upload
 * runs either in one call, or as begin_upload followed by upload_step until that returns true,
 * with wait_upload_slice between steps. The sliced, late-list and worker tests compare their
 * result with a plain or earlier upload of the same model. The renderer's generation rises by one
 * when a new model is put in place, which is how the tests tell a finished upload from a pending
 * one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "kivoro/testing/gpu_fixture.hpp"
#include "kivoro/app/render/draw_lists.hpp"
#include "kivoro/app/render/gpu.hpp"
#include "kivoro/app/render/upload.hpp"
#include "kivoro/testing/synthetic.hpp"
#include "kivoro/testing/wait.hpp"

namespace kivoro::app {
namespace {

using testing::GpuTest;
using testing::ModelMaker;

// The size is worked out in size_t, so large sides do not overflow 32 bits. Every byte is the
// same, which suits tests that look at dimensions alone.
Pixels solid(uint32_t w, uint32_t h) { return Pixels{w, h, std::vector<uint8_t>(size_t{w} * h * 4, 200)}; }

TEST(Packing, NormalsRoundHalfAwayFromZeroAndClamp) {
    // The scale is 127: 0.5 gives 63.5, which rounds to 64, and -0.5 gives -64. Out of range input
    // is clamped first, so 1.5 ends at 127 and does not wrap round in the int8.
    EXPECT_EQ(pack_snorm(0.5f), 64);
    EXPECT_EQ(pack_snorm(-0.5f), -64);
    EXPECT_EQ(pack_snorm(-1.0f), -127);
    EXPECT_EQ(pack_snorm(1.5f), 127);
    EXPECT_EQ(pack_snorm(0.0f), 0);
    const auto v = pack_vertex(core::ModelVertex{{1, 2, 3}, {0, 0, 1}, {0.25f, 0.5f}},
                               core::PartColor{1, 10, 20, 30, 40});
    EXPECT_EQ(v.pos, (std::array<float, 3>{1, 2, 3}));
    // The fourth normal byte is padding and stays 0, which keeps the packed vertex the same for
    // equal input.
    EXPECT_EQ(v.normal, (std::array<int8_t, 4>{0, 0, 127, 0}));
    EXPECT_EQ(v.uv, (std::array<float, 2>{0.25f, 0.5f}));
    EXPECT_EQ(v.color, (std::array<uint8_t, 4>{10, 20, 30, 40}));  // the textured flag is not stored
}

TEST(Textures, ReductionToTheLimit) {
    struct Case {
        uint32_t w, h, limit, out_w, out_h;
    };
    // Both sides are halved together, rounding down, until the longer one fits: 5000 x 300 goes to
    // 2500 x 150, 1250 x 75 and then 625 x 37. Limits of 0 and 32 do not shrink without end: 100
    // is halved once to 50 and stops, although 50 is above 32, and 64 is left alone.
    for (const Case c : {Case{5000, 300, 1024, 625, 37}, Case{5000, 300, 4096, 2500, 150}, Case{100, 100, 0, 50, 50},
                         Case{100, 100, 32, 50, 50}, Case{64, 64, 0, 64, 64}}) {
        const auto out = reduce_to_limit(solid(c.w, c.h), c.limit);
        EXPECT_EQ(out.width, c.out_w) << c.w << "x" << c.h << " limit " << c.limit;
        EXPECT_EQ(out.height, c.out_h) << c.w << "x" << c.h << " limit " << c.limit;
    }
}

TEST(Textures, MipChainsAndTheBoxFilter) {
    EXPECT_EQ(mip_chain(solid(1, 1)).size(), 1u);
    const auto wide = mip_chain(solid(4, 1));
    // A side that has reached 1 stays there while the other goes on halving: 4 x 1, 2 x 1, 1 x 1.
    ASSERT_EQ(wide.size(), 3u);
    EXPECT_EQ(wide[1].width, 2u);
    EXPECT_EQ(wide[2].width, 1u);
    EXPECT_EQ(wide[2].height, 1u);

    // 3 x 3: the second level averages columns 0..1 and rows 0..1 only.
    Pixels p{3, 3, std::vector<uint8_t>(36, 0)};
    // The value 250 fills the third column and row, so reading any of those pixels would lift the
    // average well above 25. Just the red channel is set, at every fourth byte.
    const uint8_t values[9] = {10, 20, 250, 30, 41, 250, 250, 250, 250};
    for (int i = 0; i < 9; ++i) p.rgba[i * 4] = values[i];
    const auto chain = mip_chain(p);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[1].width, 1u);
    EXPECT_EQ(chain[1].rgba[0], (10 + 20 + 30 + 41) / 4);  // 25, rounded down

    // A side of 1 reads its one column twice.
    Pixels column{1, 2, {100, 0, 0, 0, 51, 0, 0, 0}};
    // The sum is 302, and 302 / 4 is 75 after integer division.
    EXPECT_EQ(halve(column).rgba[0], (100 + 100 + 51 + 51) / 4);
}

class Upload : public GpuTest {};

// A one-call upload of the synthetic frame: chunks must come out one to one with the batches that
// build_mesh_batches makes under the same two limits.
TEST_F(Upload, SyntheticFrameBecomesLabelledChunks) {
    const auto model = core::make_synthetic_frame();
    renderer->upload_plan(model, 1024);
    const auto batches = core::build_mesh_batches(model, kChunkMaxTriangles, kChunkMaxVertices);
    ASSERT_EQ(renderer->mesh_chunks.size(), batches.size());
    ASSERT_FALSE(renderer->mesh_chunks.empty());
    const auto& chunk = renderer->mesh_chunks[0];
    // The capacity is in bytes: three 32-bit indices, 12 bytes, for each triangle of the batch, so
    // any choice of visible parts fits without a new buffer.
    EXPECT_EQ(chunk.ib_capacity, 12 * chunk.batch.triangle_count);
    GLint64 size = 0;
    glGetNamedBufferParameteri64v(chunk.vb.id(), GL_BUFFER_SIZE, &size);
    // A packed vertex is 28 bytes: 12 for the position, 4 for the normal, 8 for the texture
    // coordinates and 4 for the colour.
    EXPECT_EQ(size, int64_t{28} * chunk.batch.vertex_count);
    EXPECT_EQ(gl::object_label(GL_BUFFER, chunk.vb.id()), "chunk vb");
    EXPECT_EQ(gl::object_label(GL_BUFFER, chunk.ib.id()), "chunk ib");
    ASSERT_FALSE(renderer->line_chunks.empty());
    EXPECT_EQ(gl::object_label(GL_BUFFER, renderer->line_chunks[0].vb.id()), "line vb");
    // upload_plan fills the vertex buffers but brings no draw lists, so there is nothing to draw
    // yet. The all-zero uploaded_visibility below records the same state.
    EXPECT_EQ(renderer->line_chunks[0].index_count, 0u);
    EXPECT_EQ(renderer->texture_groups.size(), model.textures.size());
    EXPECT_EQ(renderer->material_textures.size(), model.materials.size());
    EXPECT_EQ(renderer->texture_limit, 1024u);
    EXPECT_EQ(renderer->generation, 1u);
    EXPECT_EQ(renderer->uploaded_visibility, std::vector<uint8_t>(model.objects.size(), 0));

    // The first vertex of the chunk is its first part's first vertex, packed.
    GpuVertex first{};
    // Reads the vertex back from GL, so the check covers the bytes that reached the buffer and not
    // a copy on the CPU.
    glGetNamedBufferSubData(chunk.vb.id(), 0, sizeof first, &first);
    const auto& part = model.parts[chunk.batch.part_ids[0]];
    EXPECT_EQ(first.pos[0], model.vertices[part.vertex_start].position[0]);
    EXPECT_EQ(first.color[3], chunk.batch.colors[0].a);
}

// An upload made a slice at a time: the model drawn so far stays in place
// until the last slice, which puts the whole new model in at once; a slice
// makes and fills at least one chunk's buffers.
TEST_F(Upload, ASlicedUploadReplacesTheModelOnlyWhenComplete) {
    // A one-material model is put in place first, so there is an old chunk count and generation
    // that the sliced upload must leave alone until it ends.
    ModelMaker mk;
    mk.material({1, 1, 1, 1});
    const auto small = mk.finish();
    renderer->upload_plan(small, 1024);
    const size_t old_chunks = renderer->mesh_chunks.size();
    const uint64_t old_generation = renderer->generation;

    // The tables are held by shared_ptr because begin_upload is handed a share of them and goes on
    // reading the model across later steps.
    auto shared = std::make_shared<const core::ModelTables>(
        core::make_synthetic_frame(core::synthetic_options_for_triangles(400'000)));
    const core::ModelTables& model = *shared;
    PreparedUpload prepared = prepare_upload(model);
    ASSERT_GT(prepared.meshes.size(), 2u);
    // The counts are taken now because prepared is moved into the upload below.
    const size_t meshes = prepared.meshes.size(), lines = prepared.lines.size();
    renderer->begin_upload(std::move(prepared), shared, 1024);
    int steps = 0;
    // With an argument of 1, each call that returns false has made one mesh or line chunk. The
    // call after the last chunk puts the model in place and returns true, so steps ends at exactly
    // meshes + lines.
    while (!renderer->upload_step(1)) {
        ++steps;
        ASSERT_EQ(renderer->pending_upload->slices.size(), 1u);  // each step after a wait leaves one in flight
        renderer->wait_upload_slice();
        ASSERT_EQ(renderer->mesh_chunks.size(), old_chunks);
        ASSERT_EQ(renderer->generation, old_generation);
        // This bound also ends the test if upload_step never reports that it is done.
        ASSERT_LE(steps, static_cast<int>(meshes + lines));
    }
    EXPECT_EQ(steps, static_cast<int>(meshes + lines));
    EXPECT_FALSE(renderer->pending_upload);
    EXPECT_EQ(renderer->generation, old_generation + 1);
    ASSERT_EQ(renderer->mesh_chunks.size(), meshes);
    EXPECT_EQ(renderer->line_chunks.size(), lines);
    EXPECT_EQ(renderer->texture_groups.size(), model.textures.size());
    EXPECT_EQ(renderer->uploaded_visibility, std::vector<uint8_t>(model.objects.size(), 0));
    // The last chunk's buffer holds its packed vertices.
    const auto& chunk = renderer->mesh_chunks.back();
    const auto& part = model.parts[chunk.batch.part_ids[0]];
    GpuVertex first{};
    glGetNamedBufferSubData(chunk.vb.id(), 0, sizeof first, &first);
    EXPECT_EQ(first.pos[1], model.vertices[part.vertex_start].position[1]);
    // Normals are compared in packed form, since the buffer holds the rounded int8 values and not
    // the floats of the model.
    EXPECT_EQ(first.normal, pack_vertex(model.vertices[part.vertex_start], chunk.batch.colors[0]).normal);
}

// Reads count elements from the start of a buffer, which needs a current GL context. T must be
// plain data laid out as in the buffer. The count must stay within the buffer, because GL refuses
// a longer read and the result would then stay zeroed.
template <class T>
std::vector<T> buffer_contents(const gl::Object& buffer, size_t count) {
    std::vector<T> out(count);
    // A count of zero skips the read and gives an empty vector.
    if (count > 0) glGetNamedBufferSubData(buffer.id(), 0, static_cast<GLsizeiptr>(count * sizeof(T)), out.data());
    return out;
}

std::shared_ptr<const core::ModelTables> frame_of_300k() {
    return std::make_shared<const core::ModelTables>(
        core::make_synthetic_frame(core::synthetic_options_for_triangles(300'000)));
}

std::vector<uint8_t> every_third_hidden(const core::ModelTables& model) {
    // One flag for each object, 1 for shown. Objects 0, 3, 6 and so on are then hidden, which
    // gives draw lists that differ from both the all-shown and the all-hidden case.
    std::vector<uint8_t> visibility(model.objects.size(), 1);
    for (size_t i = 0; i < visibility.size(); i += 3) visibility[i] = 0;
    return visibility;
}

// An upload that brings its first draw lists (made off the UI thread) leaves
// the renderer as a plain upload followed by the draw-list upload of the same
// visibility does, with no draw list kept on the CPU once it is in its index
// buffer, and every vertex buffer holds its parts packed in order, chunks of
// many parts included.
TEST_F(Upload, PreparedDrawListsMatchTheDrawListUpload) {
    const auto shared = frame_of_300k();
    const core::ModelTables& model = *shared;
    const std::vector<uint8_t> visibility = every_third_hidden(model);

    // The reference result comes from the two-call route: upload_plan for the vertices, then
    // upload_draw_lists for the indices of the shown objects.
    renderer->upload_plan(model, 1024);
    // The source holds pointers to this flag and to the model, so both have to outlive the
    // upload_draw_lists call.
    uint8_t dirty = 1;
    DrawListSource source;
    source.model = &model;
    source.visibility = visibility;
    source.draw_lists_dirty = &dirty;
    renderer->upload_draw_lists(source);
    // The chunks are copied out here because the second upload replaces them in the same renderer.
    struct Seen {
        std::vector<core::BatchIndexList> lists;
        std::vector<std::vector<uint32_t>> mesh_indices, line_indices;
    } want;
    for (const auto& c : renderer->mesh_chunks) {
        // A capacity of 0 is stricter than a size of 0: the memory itself must be released, and
        // not just the elements cleared.
        EXPECT_EQ(c.lists.indices.capacity(), 0u);
        EXPECT_EQ(c.index_count, core::batch_index_lists(model, c.batch, visibility).indices.size());
        want.lists.push_back(c.lists);
        want.mesh_indices.push_back(buffer_contents<uint32_t>(c.ib, c.index_count));
    }
    for (const auto& c : renderer->line_chunks)
        want.line_indices.push_back(buffer_contents<uint32_t>(c.ib, c.index_count));

    PreparedUpload prepared = prepare_upload(model);
    // The lists have to be written before begin_upload is called this way, since prepared is moved
    // into it and is no longer the caller's to fill.
    prepare_draw_lists(prepared, visibility);
    renderer->begin_upload(std::move(prepared), shared, 1024);
    while (!renderer->upload_step(1)) renderer->wait_upload_slice();
    EXPECT_EQ(renderer->uploaded_visibility, visibility);
    ASSERT_EQ(renderer->mesh_chunks.size(), want.lists.size());
    ASSERT_EQ(renderer->line_chunks.size(), want.line_indices.size());
    size_t most_parts = 0;
    for (size_t i = 0; i < renderer->mesh_chunks.size(); ++i) {
        const auto& c = renderer->mesh_chunks[i];
        // The ranges and the index buffer are compared separately: the ranges stay on the CPU,
        // while the indices exist only in the GL buffer by now.
        EXPECT_EQ(c.lists.indices.capacity(), 0u) << "chunk " << i;
        EXPECT_EQ(c.lists.opaque, want.lists[i].opaque) << "chunk " << i;
        EXPECT_EQ(c.lists.transparent, want.lists[i].transparent) << "chunk " << i;
        EXPECT_EQ(c.lists.textured.size(), want.lists[i].textured.size()) << "chunk " << i;
        EXPECT_EQ(c.index_count, want.mesh_indices[i].size()) << "chunk " << i;
        EXPECT_EQ(buffer_contents<uint32_t>(c.ib, c.index_count), want.mesh_indices[i]) << "chunk " << i;
        EXPECT_EQ(c.ib_capacity, 12 * c.batch.triangle_count);

        // Builds the expected vertex buffer from the model, part after part in batch order.
        // part_ids and colors run in parallel, so entry j of one belongs to entry j of the other,
        // and vertex_end is one past the last vertex.
        std::vector<GpuVertex> packed;
        for (size_t j = 0; j < c.batch.part_ids.size(); ++j) {
            const auto& part = model.parts[c.batch.part_ids[j]];
            for (uint32_t v = part.vertex_start; v < part.vertex_end; ++v)
                packed.push_back(pack_vertex(model.vertices[v], c.batch.colors[j]));
        }
        const auto got = buffer_contents<GpuVertex>(c.vb, packed.size());
        // The bytes can be compared directly because the 28 bytes of a vertex are all fields, with
        // no padding whose content could differ.
        EXPECT_EQ(0, std::memcmp(got.data(), packed.data(), packed.size() * sizeof(GpuVertex))) << "chunk " << i;
        most_parts = std::max(most_parts, c.batch.part_ids.size());
    }
    EXPECT_GT(most_parts, 2048u);  // a chunk packed by several tasks
    for (size_t i = 0; i < renderer->line_chunks.size(); ++i) {
        const auto& c = renderer->line_chunks[i];
        EXPECT_EQ(buffer_contents<uint32_t>(c.ib, c.index_count), want.line_indices[i]) << "line chunk " << i;
        // Line vertices are the model's points unchanged, one line set after another in batch
        // order, with point_end exclusive.
        std::vector<Vec3> points;
        for (uint32_t id : c.batch.line_set_ids)
            points.insert(points.end(), model.line_points.begin() + model.line_sets[id].point_start,
                          model.line_points.begin() + model.line_sets[id].point_end);
        const auto got = buffer_contents<Vec3>(c.vb, points.size());
        EXPECT_EQ(0, std::memcmp(got.data(), points.data(), points.size() * sizeof(Vec3))) << "line chunk " << i;
    }
}

// An upload begun before its draw lists are made (the loading thread writes
// them meanwhile) makes the vertex buffers, waits for the lists without
// putting the model in place, and then ends as the upload begun with them
// does, whenever the lists come: before its first slice, half-way, or once
// every buffer is made.
TEST_F(Upload, AnUploadBegunBeforeItsDrawListsEndsAsOneBegunWithThem) {
    const auto shared = frame_of_300k();
    const core::ModelTables& model = *shared;
    const std::vector<uint8_t> visibility = every_third_hidden(model);
    // Everything an upload leaves that the late lists could affect, copied out so it can outlive
    // the chunks it came from.
    struct Seen {
        std::vector<core::BatchIndexList> lists;
        std::vector<std::vector<uint32_t>> mesh_indices, line_indices;
        std::vector<std::vector<GpuVertex>> vertices;
        std::vector<uint8_t> visibility;
        // The index vectors kept in lists are left out here, since the indices are read back from
        // the GL buffers and compared through mesh_indices. Sizes are checked first, so the loops
        // and memcmp do not run past the shorter side.
        bool operator==(const Seen& o) const {
            if (lists.size() != o.lists.size() || vertices.size() != o.vertices.size()) return false;
            for (size_t i = 0; i < lists.size(); ++i)
                if (!(lists[i].opaque == o.lists[i].opaque) || !(lists[i].transparent == o.lists[i].transparent) ||
                    lists[i].textured != o.lists[i].textured)
                    return false;
            for (size_t i = 0; i < vertices.size(); ++i)
                if (vertices[i].size() != o.vertices[i].size() ||
                    std::memcmp(vertices[i].data(), o.vertices[i].data(), vertices[i].size() * sizeof(GpuVertex)) != 0)
                    return false;
            return mesh_indices == o.mesh_indices && line_indices == o.line_indices && visibility == o.visibility;
        }
    };
    auto seen = [&] {
        Seen out;
        for (const auto& c : renderer->mesh_chunks) {
            out.lists.push_back(c.lists);
            out.mesh_indices.push_back(buffer_contents<uint32_t>(c.ib, c.index_count));
            out.vertices.push_back(buffer_contents<GpuVertex>(c.vb, c.batch.vertex_count));
        }
        for (const auto& c : renderer->line_chunks)
            out.line_indices.push_back(buffer_contents<uint32_t>(c.ib, c.index_count));
        out.visibility = renderer->uploaded_visibility;
        return out;
    };
    PreparedUpload with_lists = prepare_upload(model);
    prepare_draw_lists(with_lists, visibility);
    // Counted before the move. Since a step of 1 makes one chunk, this is also the number of steps
    // after which all the buffers exist.
    const size_t chunks = with_lists.meshes.size() + with_lists.lines.size();
    renderer->begin_upload(std::move(with_lists), shared, 1024);
    while (!renderer->upload_step(1)) renderer->wait_upload_slice();
    const Seen want = seen();
    ASSERT_FALSE(want.mesh_indices.empty());

    // The three moments the lists can arrive: before the first step, half-way through the chunks,
    // and two steps after the last chunk, when the upload has nothing to do but wait.
    for (const size_t ready_after : {size_t{0}, chunks / 2, chunks + 2}) {
        // The test keeps its own share of the prepared upload, because the lists are written into
        // it after the renderer has started reading it.
        auto early = std::make_shared<PreparedUpload>(prepare_upload(model));
        const uint64_t generation = renderer->generation;
        // The false says that the draw lists are not there yet, and the upload may not finish
        // before upload_lists_ready is called.
        renderer->begin_upload(early, shared, 1024, false);
        size_t steps = 0;
        bool ready = false;
        for (;; ++steps) {
            if (!ready && steps == ready_after) {
                prepare_draw_lists(*early, visibility);  // as the loading thread does
                // The order matters: the lists must be complete before they are announced, as the
                // upload may read them from this call on.
                renderer->upload_lists_ready();
                ready = true;
            }
            if (renderer->upload_step(1)) break;
            renderer->wait_upload_slice();
            ASSERT_TRUE(ready || renderer->generation == generation) << ready_after;  // not in place before its lists
            // By now chunks steps have gone by, so each buffer is made. A slice still in flight
            // would mean the upload keeps making work while it waits.
            if (!ready && steps >= chunks) {
                ASSERT_TRUE(renderer->pending_upload->slices.empty()) << ready_after;  // nothing left to make
            }
            // Keeps the loop finite if the upload never completes. Even the latest case needs only
            // a few steps more than chunks.
            ASSERT_LE(steps, 3 * chunks) << ready_after;
        }
        EXPECT_EQ(renderer->generation, generation + 1) << ready_after;
        EXPECT_TRUE(seen() == want) << ready_after;
    }
}

TEST_F(Upload, MaterialSyncRebuildsOnlyWhenTheLimitOrCountChanges) {
    ModelMaker mk;
    mk.m.textures.push_back(core::Texture{256, 128, std::vector<uint8_t>(256 * 128 * 4, 90)});
    mk.material({1, 1, 1, 1}, 0);
    mk.material({1, 1, 1, 1}, 7);  // a texture index past the groups: drawn white
    const auto model = mk.finish();
    renderer->upload_plan(model, 512);
    // There is one group for each texture and not for each material, so the second material's
    // index of 7 adds none.
    ASSERT_EQ(renderer->texture_groups.size(), 1u);
    const GLuint texture = renderer->texture_groups[0].texture.id();
    EXPECT_EQ(gl::object_label(GL_TEXTURE, texture), "material");
    GLint levels = 0;
    glGetTextureParameteriv(texture, GL_TEXTURE_IMMUTABLE_LEVELS, &levels);
    EXPECT_EQ(levels, 9);  // 256 x 128 down to 1 x 1

    renderer->sync_materials(model, 512);
    EXPECT_EQ(renderer->texture_groups[0].texture.id(), texture);  // unchanged: nothing done
    // Lowering the limit to 64 halves 256 x 128 twice, to 64 x 32. The texture id is fetched again
    // below because the rebuild can replace the object.
    renderer->sync_materials(model, 64);
    GLint width = 0;
    glGetTextureLevelParameteriv(renderer->texture_groups[0].texture.id(), 0, GL_TEXTURE_WIDTH, &width);
    EXPECT_EQ(width, 64);
    EXPECT_EQ(renderer->texture_limit, 64u);
    // The index is kept as the model gives it, even though no group 7 exists, so code that uses it
    // has to check it against the number of groups.
    EXPECT_EQ(renderer->material_textures[1], 7u);
}

TEST_F(Upload, BatchWithoutTrianglesStillGetsAnIndexBuffer) {
    ModelMaker mk;
    const uint32_t m = mk.material({1, 1, 1, 1});
    const uint32_t o = mk.object();
    mk.square(o, m, 0, 0, 1, 0);
    // Two indices make 2 / 3 = 0 triangles. The part keeps its vertices, so its batch still
    // becomes a chunk.
    mk.m.parts[0].index_end = mk.m.parts[0].index_start + 2;  // degenerate: no whole triangle
    renderer->upload_plan(mk.finish(), 1024);
    ASSERT_EQ(renderer->mesh_chunks.size(), 1u);
    EXPECT_EQ(renderer->mesh_chunks[0].ib_capacity, 0u);
    GLint64 size = 0;
    glGetNamedBufferParameteri64v(renderer->mesh_chunks[0].ib.id(), GL_BUFFER_SIZE, &size);
    // The GL buffer has room for one 32-bit index while ib_capacity says 0, so the capacity and
    // not the GL size tells what may be written.
    EXPECT_EQ(size, 4);
}

// What an upload left in the renderer's buffers and textures.
struct UploadedContents {
    std::vector<std::vector<uint8_t>> buffers;   // each chunk's vertex and index buffer, in order
    std::vector<std::vector<uint8_t>> textures;  // level 0 of each material texture
    std::vector<std::optional<uint32_t>> material_textures;
    std::vector<uint8_t> visibility;
    // Compares member by member, so the order of the chunks counts as well as their bytes.
    bool operator==(const UploadedContents&) const = default;
};

// Reads a renderer's whole model back through GL, which makes two renderers comparable whichever
// thread filled them. The upload must be finished, and a context that can see the objects must be
// current.
UploadedContents uploaded_contents(const Renderer& r) {
    UploadedContents out;
    const auto bytes = [&](const gl::Object& buffer, size_t count) {
        out.buffers.push_back(buffer_contents<uint8_t>(buffer, count));
    };
    for (const auto& c : r.mesh_chunks) {
        bytes(c.vb, size_t{c.batch.vertex_count} * sizeof(GpuVertex));
        // Reads just the indices in use. The buffer has room for all triangles, and what lies past
        // index_count is not part of the result.
        bytes(c.ib, size_t{c.index_count} * 4);
    }
    for (const auto& c : r.line_chunks) {
        bytes(c.vb, size_t{c.batch.point_count} * sizeof(Vec3));
        bytes(c.ib, size_t{c.index_count} * 4);
    }
    for (const auto& g : r.texture_groups) {
        GLint w = 0, h = 0;
        glGetTextureLevelParameteriv(g.texture.id(), 0, GL_TEXTURE_WIDTH, &w);
        glGetTextureLevelParameteriv(g.texture.id(), 0, GL_TEXTURE_HEIGHT, &h);
        std::vector<uint8_t> pixels(size_t(w) * size_t(h) * 4);
        // RGBA rows are a multiple of 4 bytes long, so GL's default row alignment adds no padding
        // and w * h * 4 is the exact size.
        glGetTextureImage(g.texture.id(), 0, GL_RGBA, GL_UNSIGNED_BYTE, static_cast<GLsizei>(pixels.size()),
                          pixels.data());
        out.textures.push_back(std::move(pixels));
    }
    out.material_textures = r.material_textures;
    out.visibility = r.uploaded_visibility;
    return out;
}

// An upload on the GL worker leaves in the buffers and textures what the
// window thread's upload leaves. One the next replaces while the worker waits
// for its draw lists is dropped (never put in place) and the next one comes
// through; one dropped mid-way does not hold up the renderer's end.
TEST_F(Upload, TheWorkerUploadsWhatTheWindowThreadUploads) {
    auto frame = core::make_synthetic_frame(core::synthetic_options_for_triangles(300'000));
    Pixels pattern{300, 200, std::vector<uint8_t>(300 * 200 * 4)};
    // The values repeat every 251 bytes, which does not divide the 1200 bytes of a row: row 0
    // starts with 0 and row 1 with 1200 * 7 % 251 = 117. A shifted or swapped row therefore shows
    // up, which an even fill would hide.
    for (size_t i = 0; i < pattern.rgba.size(); ++i) pattern.rgba[i] = static_cast<uint8_t>(i * 7 % 251);
    frame.textures.push_back(core::Texture{pattern.width, pattern.height, pattern.rgba});
    frame.materials.at(0).texture = static_cast<uint32_t>(frame.textures.size() - 1);
    const auto shared = std::make_shared<const core::ModelTables>(std::move(frame));
    const core::ModelTables& model = *shared;
    const std::vector<uint8_t> visibility = every_third_hidden(model);
    // Makes a new prepared upload for each use, because begin_upload takes it over.
    const auto with_lists = [&] {
        PreparedUpload p = prepare_upload(model);
        prepare_draw_lists(p, visibility);
        return p;
    };
    renderer->begin_upload(with_lists(), shared, 256);
    while (!renderer->upload_step(1)) renderer->wait_upload_slice();
    const UploadedContents want = uploaded_contents(*renderer);
    ASSERT_EQ(want.textures.size(), model.textures.size());
    EXPECT_EQ(want.textures.back().size(), size_t{150} * 100 * 4);  // reduced to the limit

    const auto worker = testing::shared_gl_worker();
#ifdef _WIN32
    if (!worker) GTEST_SKIP() << "Windows keeps the GL work on the window thread (no shared context for a worker)";
#endif
    ASSERT_TRUE(worker) << "no GL context shared with the test's";
    // A second renderer is used so that the contents can be compared with those of the window
    // thread's upload.
    auto threaded = std::make_unique<Renderer>(Renderer::create({GL_RGBA8, {}, "test context taken as hardware"}));
    threaded->use_worker(worker);
    const uint64_t generation = threaded->generation;
    threaded->begin_upload(std::make_shared<PreparedUpload>(prepare_upload(model)), shared, 256, false);
    threaded->wait_upload_slice();  // the worker waits for draw lists that never come
    threaded->begin_upload(with_lists(), shared, 256);
    // The worker finishes in its own time, so the step is polled until it reports that the model
    // is in place.
    ASSERT_TRUE(test::wait_until([&] { return threaded->upload_step(1); }));
    // A rise of one and not two shows that the first upload, which got no lists, was never put in
    // place.
    EXPECT_EQ(threaded->generation, generation + 1);
    EXPECT_TRUE(uploaded_contents(*threaded) == want);

    threaded->begin_upload(with_lists(), shared, 256);
    // Drops the upload while the worker may still be busy with it. The contents must stay those of
    // the last finished one, and threaded must then be destroyed at the end of the test without
    // hanging.
    threaded->pending_upload.reset();
    EXPECT_TRUE(uploaded_contents(*threaded) == want);  // the model shown stays
}

}  // namespace
}  // namespace kivoro::app
