/*
 * Checks the renderer's OpenGL objects rather than its pictures: what exists after creation, what
 * the first frame or an explicit warm-up adds, and what later frames keep. Programs are made
 * lazily, so a test that looks at scene_pipelines must first call render_frame or
 * warm_scene_programs. Program ids serve as proof of reuse, since an unchanged id means that
 * nothing was linked again. Other tests compare the C++ Globals record with the shader's uniform
 * block and make sure that rendering puts the caller's GL state back.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "kivoro/testing/gpu_fixture.hpp"
#include "kivoro/app/render/gpu.hpp"

namespace kivoro::app {
namespace {

using testing::GpuTest;

TEST(HeadlessContext, IsOpenGl45Core) {
    // A machine without a suitable context skips the test instead of failing it.
    if (!testing::shared_gl()) GTEST_SKIP() << "no headless OpenGL 4.5 context here";
    GLint major = 0, minor = 0, profile = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
    // Major and minor are joined into one number, so 4.5 gives 45 and 4.6 gives 46, and a newer
    // context passes as well.
    EXPECT_GE(major * 10 + minor, 45);
    EXPECT_TRUE(profile & GL_CONTEXT_CORE_PROFILE_BIT);
    EXPECT_FALSE(testing::shared_gl()->renderer_name().empty());
}

class RendererSetup : public GpuTest {};

TEST_F(RendererSetup, ObjectsCarryTheirLabels) {
    const auto& r = *renderer;
    EXPECT_EQ(gl::object_label(GL_BUFFER, r.globals.id()), "globals");
    EXPECT_EQ(gl::object_label(GL_BUFFER, r.shadow_vp.id()), "shadow vp");
    EXPECT_EQ(gl::object_label(GL_BUFFER, r.loupe.id()), "loupe");
    EXPECT_EQ(gl::object_label(GL_SAMPLER, r.shadow_sampler.id()), "shadow");
    EXPECT_EQ(gl::object_label(GL_SAMPLER, r.tex_sampler.id()), "tex");
    EXPECT_EQ(gl::object_label(GL_SAMPLER, r.blit_sampler.id()), "");
    EXPECT_EQ(gl::object_label(GL_TEXTURE, r.shadow_dummy.id()), "shadow dummy");
    EXPECT_EQ(gl::object_label(GL_TEXTURE, r.default_material.texture.id()), "material");
    EXPECT_EQ(r.g_group.label, "g");
    EXPECT_EQ(r.default_material.group.label, "tex");
    EXPECT_EQ(r.g_group.textures[0].texture, r.shadow_dummy.id());  // until a shadow map exists

    // The buffer must hold the whole Globals block. Its last member starts at byte 512 and takes
    // 16 bytes, which makes 528; the layout test below checks the same figures on the shader's
    // side.
    GLint64 size = 0;
    glGetNamedBufferParameteri64v(r.globals.id(), GL_BUFFER_SIZE, &size);
    EXPECT_EQ(size, 528);
    glGetNamedBufferParameteri64v(r.shadow_vp.id(), GL_BUFFER_SIZE, &size);
    EXPECT_EQ(size, 1024);
    // For an array texture, GL_TEXTURE_DEPTH reports the number of layers.
    GLint layers = 0;
    glGetTextureLevelParameteriv(r.shadow_dummy.id(), 0, GL_TEXTURE_DEPTH, &layers);
    EXPECT_EQ(layers, 2);
    // The buffer size of 4 admits exactly one RGBA pixel. For a larger texture the call would fail
    // and leave the zeros in place, so the comparison also proves that the texture is 1 x 1.
    uint8_t white[4] = {};
    glGetTextureImage(r.default_material.texture.id(), 0, GL_RGBA, GL_UNSIGNED_BYTE, 4, white);
    EXPECT_EQ(std::memcmp(white, "\xff\xff\xff\xff", 4), 0);
    EXPECT_FALSE(r.scene_pipelines);
    EXPECT_EQ(r.generation, 0u);
    EXPECT_TRUE(r.shadow_cache.stale());
}

TEST_F(RendererSetup, GlobalsBlockMatchesTheRecordLayout) {
    // The driver's std140 offsets of the scene program's uniform block.
    renderer->render_frame(testing::test_frame(8), 1.0f, *testing::test_frame(8).stats);
    // The program id can be read only now, because the frame above is what creates the scene
    // pipelines.
    const GLuint program = renderer->scene_pipelines->opaque.program.id();
    // Members of a named block are looked up under the block's name, not under the instance name
    // used in the shader. The chosen members are spread over the record, so a field added or
    // resized on one side only shifts at least the final offset or the block size.
    const char* names[] = {"GlobalsBlock.eye", "GlobalsBlock.flags", "GlobalsBlock.light_vp[0]",
                           "GlobalsBlock.cascade_far", "GlobalsBlock.shadow"};
    GLuint indices[5];
    glGetUniformIndices(program, 5, names, indices);
    GLint offsets[5];
    glGetActiveUniformsiv(program, 5, indices, GL_UNIFORM_OFFSET, offsets);
    EXPECT_EQ(offsets[0], static_cast<GLint>(offsetof(Globals, eye)));
    EXPECT_EQ(offsets[1], static_cast<GLint>(offsetof(Globals, flags)));
    EXPECT_EQ(offsets[2], static_cast<GLint>(offsetof(Globals, light_vp)));
    EXPECT_EQ(offsets[3], static_cast<GLint>(offsetof(Globals, cascade_far)));
    EXPECT_EQ(offsets[4], 512);
    GLint block_size = 0;
    glGetActiveUniformBlockiv(program, glGetUniformBlockIndex(program, "GlobalsBlock"), GL_UNIFORM_BLOCK_DATA_SIZE,
                              &block_size);
    EXPECT_EQ(block_size, 528);
}

TEST_F(RendererSetup, ScenePipelinesAreMadeForTheSampleCountOnly) {
    EXPECT_EQ(renderer->max_samples, 4u) << "llvmpipe multisamples both formats 4x";
    auto frame = testing::test_frame(16);
    frame.tier = tier_settings(Tier::Medium);  // Medium: 1 sample
    renderer->render_frame(frame, 1.0f, *frame.stats);
    ASSERT_TRUE(renderer->scene_pipelines);
    const auto& p = *renderer->scene_pipelines;
    for (const auto* pipe :
         {&p.sky, &p.opaque, &p.transparent, &p.highlight, &p.highlight_top, &p.lines, &p.line_hl, &p.line_hl_top}) {
        EXPECT_TRUE(pipe->linked) << pipe->label;
        EXPECT_EQ(gl::object_label(GL_PROGRAM, pipe->program.id()), pipe->label);
    }
    EXPECT_TRUE(renderer->shadow_pipeline.linked);
    EXPECT_TRUE(renderer->blit_pipeline.linked);
    EXPECT_TRUE(renderer->loupe_pipeline.linked);
    // The ids are copied as plain numbers, so they can still be compared after later frames have
    // changed the pipelines.
    const GLuint opaque = p.opaque.program.id(), blit = renderer->blit_pipeline.program.id();

    renderer->render_frame(frame, 1.0f, *frame.stats);
    EXPECT_EQ(renderer->scene_pipelines->opaque.program.id(), opaque);  // same count: kept

    // In OpenGL the sample count belongs to the framebuffer and not to the program. Going from 1
    // to 4 samples therefore replaces the targets and updates the recorded count, while the linked
    // programs stay.
    frame.tier = tier_settings(Tier::High);  // High: 4 samples
    renderer->render_frame(frame, 1.0f, *frame.stats);
    EXPECT_EQ(renderer->scene_samples, 4u);
    EXPECT_EQ(renderer->scene_pipelines->opaque.samples, 4u);
    EXPECT_EQ(renderer->scene_pipelines->opaque.program.id(), opaque);  // no re-link for another sample count
    EXPECT_TRUE(renderer->scene_pipelines->opaque.linked);
    EXPECT_EQ(renderer->targets->samples, 4u);  // remade at once
    EXPECT_EQ(gl::object_label(GL_TEXTURE, renderer->targets->msaa.id()), "msaa");
    EXPECT_EQ(gl::object_label(GL_TEXTURE, renderer->targets->resolve.id()), "resolve");
    EXPECT_EQ(gl::object_label(GL_TEXTURE, renderer->targets->depth.id()), "depth");
    EXPECT_EQ(renderer->blit_pipeline.program.id(), blit);
}

TEST_F(RendererSetup, WarmedProgramsServeTheFirstFrame) {
    // Creating the renderer compiles nothing; warming makes every program.
    EXPECT_FALSE(renderer->scene_pipelines);
    EXPECT_FALSE(renderer->blit_pipeline.program);
    EXPECT_TRUE(renderer->scene_module.vertex.empty());
    renderer->warm_scene_programs();
    ASSERT_TRUE(renderer->scene_pipelines);
    const auto& r = *renderer;
    EXPECT_EQ(gl::object_label(GL_PROGRAM, r.shadow_pipeline.program.id()), "shadow");
    EXPECT_EQ(gl::object_label(GL_PROGRAM, r.blit_pipeline.program.id()), "blit");
    EXPECT_EQ(gl::object_label(GL_PROGRAM, r.loupe_pipeline.program.id()), "loupe");
    EXPECT_EQ(gl::object_label(GL_SHADER, r.scene_module.vertex.at("vs_main").id()), "scene");
    for (const auto* pipe : {&r.shadow_pipeline, &r.blit_pipeline, &r.loupe_pipeline}) EXPECT_TRUE(pipe->linked);
    EXPECT_TRUE(renderer->scene_pipelines->opaque.linked);
    // The id is noted between warming and the first frame. If that frame linked its own program,
    // the warm-up would have been wasted and the id would differ.
    const GLuint opaque = renderer->scene_pipelines->opaque.program.id();
    auto frame = testing::test_frame(16);
    frame.tier = tier_settings(Tier::Medium);
    renderer->render_frame(frame, 1.0f, *frame.stats);
    EXPECT_EQ(renderer->scene_pipelines->opaque.program.id(), opaque);
    EXPECT_EQ(renderer->scene_samples, 1u);
}

TEST_F(RendererSetup, RenderingLeavesTheCallersGlStateAlone) {
    GLint origin = 0, depth_mode = 0, fb = 0;
    // The second test_frame only supplies a stats object; as a temporary it lives until the end of
    // the full expression, and so throughout the call.
    renderer->render_frame(testing::test_frame(16), 1.0f, *testing::test_frame(16).stats);
    // The expected values are OpenGL's defaults. The GUI back end draws in the same context, and a
    // clip origin or depth range left changed would flip or clip its output.
    glGetIntegerv(GL_CLIP_ORIGIN, &origin);
    glGetIntegerv(GL_CLIP_DEPTH_MODE, &depth_mode);
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &fb);
    EXPECT_EQ(origin, GL_LOWER_LEFT);
    EXPECT_EQ(depth_mode, GL_NEGATIVE_ONE_TO_ONE);
    EXPECT_EQ(fb, 0);
    // glGetError returns a recorded error, so this also covers the calls made during the frame.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

}  // namespace
}  // namespace kivoro::app
