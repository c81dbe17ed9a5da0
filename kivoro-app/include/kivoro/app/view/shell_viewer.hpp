// ShellViewer: what the application shell asks of the open model's viewer
// (the Back chain, the frame step's annotation and weld hand-over, the
// single-key shortcuts, and drawing into the central area). StillView is the
// plain one: it frames the whole model from the iso direction and paints the
// renderer's scene there; it has no selection, tools or walk.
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

    // Back chain and shortcuts.
    virtual bool walking() const { return false; }
    virtual void end_walk() {}
    virtual void request_walk() {}
    virtual bool composing_comment() const { return false; }
    virtual void drop_comment() {}
    virtual bool dimension_tool_on() const { return false; }
    virtual void back_dimension_tool() {}
    virtual bool has_selection() const { return false; }
    virtual void clear_selection() {}
    virtual void go_home() {}
    virtual void set_standard_view(int /*code*/) {}
    virtual void zoom_to_selection() {}
    virtual void space_clear() {}
    virtual void delete_key() {}
    virtual void escape_key() {}
    virtual void open_comment_composer() {}
    virtual void arrow_axis(int /*axis*/) {}
    virtual void toggle_xray() {}
    virtual std::optional<Toast> toggle_isolate() { return std::nullopt; }
    virtual void toggle_dimension_tool() {}
    virtual void toggle_projection() {}

    // Selection actions: the focused object, a selected dimension or comment,
    // an isolated object, and the focused member's dimensions (none: not applicable).
    virtual std::optional<uint32_t> focused_object() const { return std::nullopt; }
    virtual bool annotation_selected() const { return false; }
    virtual bool isolated() const { return false; }
    virtual std::optional<bool> grid_dimension_shown(uint32_t /*object*/) const { return std::nullopt; }
    virtual std::optional<bool> top_hole_dimension_shown(uint32_t /*object*/) const { return std::nullopt; }

    // Touch actions (the queued commands of the touch layout).
    virtual void select_tool() {}  // dimension tool off, pending point and axis lock cleared
    virtual void cycle_grid_reference() {}
    virtual void toggle_field_welds() {}
    virtual void toggle_highlights_on_top() {}
    virtual void frame_all() {}
    virtual void end_erection() {}  // everything up, playback off
    virtual std::optional<Toast> toggle_grid_dimension() { return std::nullopt; }
    virtual std::optional<Toast> toggle_top_hole_dimension() { return std::nullopt; }
    virtual std::optional<Toast> toggle_clear_dimensions() { return std::nullopt; }
    virtual void set_dimensions_shown(bool) {}
    virtual void delete_selected() {}  // the selected dimension, else the selected comment
    virtual void cancel_or_undo() {}   // drops the pending point, else removes the last dimension
    virtual void cycle_axis_lock() {}  // with a pending point: none → x → y → z → none

    // Frame step.
    virtual void set_touch_mode(bool) {}
    virtual void set_done_welds(const std::vector<std::string>&) {}
    virtual bool annotations_dirty() const { return false; }
    virtual bool take_annotations_dirty() { return false; }
    virtual ModelAnnotations annotations_to_store() const { return {}; }
    virtual void load_annotations(const ModelAnnotations&) {}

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
