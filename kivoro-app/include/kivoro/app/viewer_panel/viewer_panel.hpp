// ViewerPanel: the open model's 3D view in the window. It owns the Viewer
// (behind a pointer: the renderer's draw-list source points into it, so it
// never moves), maps the frame's pointer, wheel and fly keys to the viewer's
// operations (mouse: primary drag pans, middle drag orbits about the point
// under the pointer, Shift+middle pans, secondary drag looks, wheel dollies,
// clicks select or place dimension points and waiting comments), hands the
// scene frame to the renderer's paint callback and draws the annotations and
// the snap marker over it as plain ImDrawList primitives.
// UI thread only; nothing here fails (a pick or a placement that finds nothing changes nothing).
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "kivoro/app/viewer_panel/shell_frame.hpp"
#include "kivoro/app/viewer_panel/shell_viewer.hpp"
#include "kivoro/app/viewer/viewer.hpp"

namespace kivoro::app {

// What a drag or a hover of one frame leaves for the next (none of it lasts past the drag).
struct PanelDrag {
    bool active = false;
    int button = -1;             // the button that started it
    std::optional<Vec3> anchor;  // the orbit pivot or the grab point (drawn as the drag marker)
};

// Walking, or a walk asked for and not yet started.
bool walking(const Viewer& viewer);

class ViewerPanel : public ShellViewer {
public:
    explicit ViewerPanel(std::shared_ptr<const core::ModelTables> model);
    // A viewer record made elsewhere (on the loading thread, prepare_model).
    explicit ViewerPanel(std::unique_ptr<Viewer> viewer);
    ~ViewerPanel() override;

    Viewer& viewer() { return *viewer_; }
    const Viewer& viewer() const { return *viewer_; }
    const PanelDrag& drag() const { return drag_; }
    bool gesture_latched() const { return gesture_latch_; }

    const core::ModelTables& model() const override;
    bool walking() const;
    void end_walk();
    void request_walk();
    std::shared_ptr<const core::ModelTables> shared_model() const override;
    Viewer* open_viewer() override { return viewer_.get(); }

    bool composing_comment() const;
    void drop_comment();
    bool dimension_tool_on() const;
    void back_dimension_tool();
    bool has_selection() const;
    void clear_selection();
    void go_home();
    void set_standard_view(StandardView view);
    void zoom_to_selection();
    void space_clear();
    void delete_key();
    void escape_key();
    void open_comment_composer();
    void arrow_axis(core::Axis axis);
    void toggle_xray();
    std::optional<Toast> toggle_isolate();
    void toggle_dimension_tool();
    void toggle_projection();

    std::optional<uint32_t> focused_object() const;
    bool annotation_selected() const;
    bool isolated() const;
    std::optional<bool> grid_dimension_shown(uint32_t object) const;
    std::optional<bool> top_hole_dimension_shown(uint32_t object) const;
    void select_tool();
    void cycle_grid_reference();
    void toggle_field_welds();
    void toggle_highlights_on_top();
    void frame_all();
    std::optional<Toast> toggle_grid_dimension();
    std::optional<Toast> toggle_top_hole_dimension();
    std::optional<Toast> toggle_clear_dimensions();
    void set_dimensions_shown(bool shown);
    void delete_selected();
    void cancel_or_undo();
    void cycle_axis_lock();

    void set_touch_mode(bool on);
    void set_done_welds(const std::vector<std::string>& keys);
    bool annotations_dirty() const;
    bool take_annotations_dirty();
    ModelAnnotations annotations_to_store() const;
    void load_annotations(const ModelAnnotations& stored);

    bool draw(const ViewerDrawArgs& args) override;

private:
    // The steps of draw, in its order (each with its contract in the source).
    bool fit_lens(float w, float h, float dt);
    void start_walk(WindowControl* window);
    void walk_frame(const ViewerDrawArgs& args, bool pointer_known);
    bool paint_scene(const ViewerDrawArgs& args, bool changed, double now);
    bool paint_overlays(const ViewerDrawArgs& args, const ViewRect& rect, bool hovered, bool pointer_known);
    // Steps of one frame that a walk skips; true when the camera moved.
    bool handle_input(const ViewerDrawArgs& args, const ViewRect& rect, bool hovered, bool active, bool pointer_known,
                      Ndc ndc, double now);
    // The pieces of handle_input, in the order it runs them (each with its
    // step's contract in the source); the bools say the camera moved.
    struct InputFrame;
    void read_touch_state(InputFrame& f);
    void start_drag(const InputFrame& f);
    void anchor_drag(const InputFrame& f);
    bool drag_navigation(const InputFrame& f);
    bool touch_gesture(const InputFrame& f);
    bool keyboard_fly(const InputFrame& f);
    bool wheel_zoom(const InputFrame& f);
    bool clicked(const InputFrame& f, int b) const;
    void handle_clicks(const InputFrame& f);
    void primary_click(const InputFrame& f);
    void update_hover_snap(const InputFrame& f);
    bool touch_measuring(const InputFrame& f);
    bool track_measuring_finger(const InputFrame& f, bool primary_down);
    void release_cursor();

    std::unique_ptr<Viewer> viewer_;
    WindowControl* grabbed_window_ = nullptr;  // confines and hides the cursor while walking
    bool finger_down_ = false;
    PanelDrag drag_;
    bool double_press_ = false;  // the primary button's last press was the second of a double click
    // The chain and level shown before the last primary click, from which a double click steps down.
    struct ShownLevel {
        std::vector<uint32_t> selection;
        size_t focused = 0;
    };
    std::optional<ShownLevel> before_click_;
    bool gesture_latch_ = false;  // a two-finger gesture since everything was last up
    bool pinch_active_ = false;
    std::array<float, 2> pinch_centre_{};
    bool laid_out_ = false;  // a frame has placed the panel's widgets
};

}  // namespace kivoro::app
