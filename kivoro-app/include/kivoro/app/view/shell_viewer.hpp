// ShellViewer: the one seam between the shell and the open model's view:
// its model, the full viewer record behind it (none for a plain view) and
// drawing into the central area. Everything else (the Back chain, shortcuts,
// touch actions, the annotation hand-over) works on the ViewerPanel and its
// Viewer record directly. StillView is the plain one: it frames the whole
// model from the iso direction and paints the renderer's scene there; it has
// no selection, tools or walk.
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
#include "kivoro/app/view/frame_input.hpp"
#include "kivoro/app/view/repaint.hpp"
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

struct IsoCamera {
    core::Vec3 eye{};
    core::Vec3 target{};
    Mat4 view_proj{};
};
// The whole box seen from the iso direction (from +x, −y, +z) for a view of
// `aspect`, through the viewer's camera.
IsoCamera iso_camera(const core::Aabb& bounds, float aspect);

class StillView : public ShellViewer {
public:
    explicit StillView(std::shared_ptr<const core::ModelTables> model);
    const core::ModelTables& model() const override { return *model_; }
    std::shared_ptr<const core::ModelTables> shared_model() const override { return model_; }
    bool draw(const ViewerDrawArgs& args) override;
    const std::shared_ptr<FrameStats>& stats() const { return stats_; }

private:
    std::shared_ptr<const core::ModelTables> model_;
    std::vector<uint8_t> visibility_;
    uint8_t draw_lists_dirty_ = 1;
    uint8_t highlights_dirty_ = 1;
    std::shared_ptr<FrameStats> stats_ = std::make_shared<FrameStats>();
};

}  // namespace kivoro::app
