// ShellViewer: the one seam between the shell and the open model's view:
// its model, the full viewer record behind it (none for a plain view) and
// drawing into the central area. Everything else (the Back chain, shortcuts,
// touch actions, the annotation hand-over) works on the ViewerPanel and its
// Viewer record directly. ViewerPanel is the program's one view; a benchmark
// puts a view that draws nothing here to measure the frame without a picture.
// UI thread only; drawing reports no failure (without a GPU it draws nothing).
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivoro/app/render/frame.hpp"
#include "kivoro/app/render/paint_callbacks.hpp"
#include "kivoro/app/render/tiers.hpp"
#include "kivoro/app/viewer_panel/frame_input.hpp"
#include "kivoro/app/viewer_panel/repaint.hpp"
#include "kivoro/app/store/annotation_store.hpp"
#include "kivoro/app/viewer/toast.hpp"
#include "kivoro/core/model/model.hpp"

namespace kivoro::app {

struct Viewer;
class WindowControl;

struct ViewerDrawArgs {
    std::array<float, 2> min{};  // the central area, points
    std::array<float, 2> max{};
    TierSettings tier;
    bool show_edges = true;
    bool show_shadows = true;
    float gamma = 1.4f;
    float pixels_per_point = 1.0f;
    PaintCallbackResources* resources = nullptr;  // null without a GPU
    PaintCallbacks* callbacks = nullptr;
    const FrameInput* input = nullptr;  // this frame's input (gestures, touch); null: none
    RepaintHandle repaint;              // later frames the view itself wants (easing, pulses, lags)
    WindowControl* window = nullptr;    // cursor commands (walk mode); null: none
};

class ShellViewer {
public:
    virtual ~ShellViewer() = default;
    virtual const core::ModelTables& model() const = 0;
    virtual std::shared_ptr<const core::ModelTables> shared_model() const = 0;
    // The full viewer record behind this view; none for a plain view.
    virtual Viewer* open_viewer() { return nullptr; }

    // Draws the view for this frame; true when the camera moved in it (the
    // view asks `args.repaint` itself for the other frames it needs).
    virtual bool draw(const ViewerDrawArgs& args) = 0;
};

}  // namespace kivoro::app
