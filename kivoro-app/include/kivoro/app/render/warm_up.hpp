// The renderer's pipelines drawn once each, ahead of any scene, on a thread
// ("kivoro-warm") and GL context of their own: with programs of its own,
// into small targets of the scene's formats and the shadow map's, with the
// fixed state, samplers and white material a picture draws them with, then
// the two that sample a material with each kind of mipmapped texture, and
// with nothing reaching a pixel. A driver that builds a program's machine
// code for the whole draw state at its first draw, as llvmpipe does (30 to
// 150 ms a pipeline), keeps that code in its shader cache, where the
// window's first scene then finds it instead of building it in a frame.
// Nothing it makes is used anywhere else. start and the destructor: one
// thread (the UI thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "kivoro/app/render/gl_worker.hpp"
#include "kivoro/os/threads.hpp"

namespace kivoro::app {

class PipelineWarmUp {
public:
    static constexpr uint32_t kPipelines = 9;      // drawn ahead: all but the two that draw into the window
    static constexpr uint32_t kTexturedDraws = 8;  // opaque and transparent, with four kinds of texture
    // What the thread did, once it has ended.
    struct Outcome {
        bool current = false;   // whether its context was made current
        uint32_t draws = 0;     // one for each pipeline that linked
        uint32_t textured = 0;  // the textured draws, each with a program of its own
        uint32_t unlinked = 0;  // pipelines that did not link (logged)
        uint32_t gl_errors = 0;
    };
    // Starts the thread over `context` (made current there, released there
    // last) for targets of `samples` samples. Null when there is no context
    // or no thread (the first scene then builds its code itself).
    static std::unique_ptr<PipelineWarmUp> start(GlWorkerContext context, uint32_t samples);
    // Stops after the draw under way, then joins.
    ~PipelineWarmUp();
    PipelineWarmUp(const PipelineWarmUp&) = delete;
    PipelineWarmUp& operator=(const PipelineWarmUp&) = delete;

    // Once the thread has ended: what it did; none before.
    std::optional<Outcome> outcome() const;

private:
    PipelineWarmUp() = default;
    void run(GlWorkerContext& context, uint32_t samples);
    void draw_each(uint32_t samples);  // context current

    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    Outcome outcome_;  // written by the thread before ended_
    std::optional<os::NamedThread> thread_;
};

}  // namespace kivoro::app
