#include "kivoro/app/viewer_panel/viewer_panel.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "kivoro/app/render/paint.hpp"
#include "kivoro/app/screens/loupe.hpp"
#include "kivoro/app/uikit/ui.hpp"
#include "kivoro/app/viewer_panel/frame_input.hpp"
#include "kivoro/app/viewer_panel/overlays.hpp"
#include "kivoro/app/viewer/viewer.hpp"

namespace kivoro::app {
namespace {

constexpr float kDeg = 0.017453292f;

// Our key codes are ImGui's KeysDown indices.
int key_down(const ImGuiIO& io, Key key) { return io.KeysDown[static_cast<int>(key)] ? 1 : 0; }

// The walk keys and the frame's raw mouse motion.
WalkInput walk_input(const ImGuiIO& io, const FrameInput* input) {
    WalkInput w;
    w.dt = io.DeltaTime;
    w.strafe = static_cast<float>(key_down(io, Key::D) + key_down(io, Key::Right) - key_down(io, Key::A) -
                                  key_down(io, Key::Left));
    w.forward = static_cast<float>(key_down(io, Key::W) + key_down(io, Key::Up) - key_down(io, Key::S) -
                                   key_down(io, Key::Down));
    if (input)
        for (const InputEvent& e : input->events)
            if (e.type == InputEvent::Type::PointerMove && std::isfinite(e.motion[0]) && std::isfinite(e.motion[1])) {
                w.look[0] += e.motion[0];
                w.look[1] += e.motion[1];
            }
    w.run = io.KeyShift;
    w.jump = key_down(io, Key::Space) != 0;
    if (io.WantTextInput) {
        w.strafe = w.forward = 0;
        w.jump = false;
    }
    return w;
}

}  // namespace

ViewerPanel::ViewerPanel(std::shared_ptr<const core::ModelTables> model)
    : viewer_(std::make_unique<Viewer>(Viewer::create(std::move(model)))) {}

ViewerPanel::ViewerPanel(std::unique_ptr<Viewer> viewer) : viewer_(std::move(viewer)) {}

// A viewer dropped mid-walk (closed, or replaced by a load) gives the cursor back.
ViewerPanel::~ViewerPanel() {
    if (viewer_->walk) release_cursor();
}

void ViewerPanel::release_cursor() {
    if (!grabbed_window_) return;
    grabbed_window_->set_cursor_grab(false);
    grabbed_window_->show_cursor(true);
    grabbed_window_ = nullptr;
}

bool walking(const Viewer& v) { return v.walk.has_value() || v.walk_request; }
bool ViewerPanel::walking() const { return app::walking(*viewer_); }
void ViewerPanel::request_walk() { viewer_->walk_request = true; }
void ViewerPanel::end_walk() {
    Viewer& v = *viewer_;
    v.walk_request = false;
    if (v.walk) {
        v.camera = v.walk->saved_camera;
        v.walk.reset();
        v.redraw = 1;
    }
    // The caller (Escape, Back) sends the release and show commands itself.
    grabbed_window_ = nullptr;
}

const core::ModelTables& ViewerPanel::model() const { return viewer_->model(); }
std::shared_ptr<const core::ModelTables> ViewerPanel::shared_model() const { return viewer_->model_tables; }

bool ViewerPanel::composing_comment() const { return viewer_->composing_comment || viewer_->comment_to_place; }
void ViewerPanel::drop_comment() {
    viewer_->composing_comment.reset();
    viewer_->comment_to_place.reset();
}
bool ViewerPanel::dimension_tool_on() const { return viewer_->dimension_tool; }
void ViewerPanel::back_dimension_tool() {
    if (viewer_->pending_point) {
        viewer_->pending_point.reset();
        viewer_->axis_lock.reset();
    } else {
        viewer_->dimension_tool = false;
    }
}
bool ViewerPanel::has_selection() const {
    return !viewer_->selection.empty() || !viewer_->weld_selection.empty() || viewer_->selected_dimension ||
           viewer_->selected_comment;
}
void ViewerPanel::clear_selection() {
    viewer_->clear_selection();
    viewer_->redraw = 1;
}
void ViewerPanel::go_home() { viewer_->go_home(); }
void ViewerPanel::set_standard_view(StandardView view) { viewer_->set_standard_view(view); }
void ViewerPanel::zoom_to_selection() { viewer_->zoom_to_selection(); }
void ViewerPanel::space_clear() {
    viewer_->clear_selection();
    viewer_->dimension_tool = false;
    viewer_->pending_point.reset();
    viewer_->axis_lock.reset();
    viewer_->comment_to_place.reset();
    viewer_->redraw = 1;
}
void ViewerPanel::delete_key() {
    Viewer& v = *viewer_;
    if (v.selected_dimension) v.delete_selected_dimension();
    else if (v.selected_comment) v.delete_selected_comment();
    else if (v.dimension_tool && !v.pending_point) v.remove_last_dimension();
}
void ViewerPanel::escape_key() {
    Viewer& v = *viewer_;
    if (v.comment_to_place) {
        v.comment_to_place.reset();
        return;
    }
    v.clear_selection();
    v.pending_point.reset();
    v.axis_lock.reset();
    v.redraw = 1;
}
void ViewerPanel::open_comment_composer() {
    if (!viewer_->composing_comment && !viewer_->comment_to_place) viewer_->composing_comment = std::string();
}
void ViewerPanel::arrow_axis(core::Axis axis) {
    Viewer& v = *viewer_;
    if (!v.dimension_tool || !v.pending_point) return;
    if (v.axis_lock == axis) v.axis_lock.reset();
    else v.axis_lock = axis;
}
void ViewerPanel::toggle_xray() {
    viewer_->xray = !viewer_->xray;
    viewer_->redraw = 1;
}
std::optional<Toast> ViewerPanel::toggle_isolate() { return viewer_->toggle_isolate(); }
void ViewerPanel::toggle_dimension_tool() {
    viewer_->dimension_tool = !viewer_->dimension_tool;
    if (!viewer_->dimension_tool) {
        viewer_->pending_point.reset();
        viewer_->axis_lock.reset();
        viewer_->hover_snap.reset();
    }
}
void ViewerPanel::toggle_projection() { viewer_->toggle_projection(); }

std::optional<uint32_t> ViewerPanel::focused_object() const { return viewer_->focused_object(); }
bool ViewerPanel::annotation_selected() const {
    return viewer_->selected_dimension.has_value() || viewer_->selected_comment.has_value();
}
bool ViewerPanel::isolated() const { return viewer_->isolated.has_value(); }
// A beam or a column has a grid dimension; it, and anything with a top-hole reference, a top-hole one.
std::optional<bool> ViewerPanel::grid_dimension_shown(uint32_t object) const {
    if (object >= model().objects.size() || !core::member_kind(model(), object)) return std::nullopt;
    return viewer_->has_grid_dimension();
}
std::optional<bool> ViewerPanel::top_hole_dimension_shown(uint32_t object) const {
    if (object >= model().objects.size()) return std::nullopt;
    if (!viewer_->reference_hole(object) && !core::member_kind(model(), object)) return std::nullopt;
    return viewer_->has_top_hole_dimension();
}
void ViewerPanel::select_tool() {
    viewer_->dimension_tool = false;
    viewer_->pending_point.reset();
    viewer_->axis_lock.reset();
}
void ViewerPanel::cycle_grid_reference() { viewer_->cycle_grid_reference(); }
void ViewerPanel::toggle_field_welds() { viewer_->toggle_field_welds_shown(); }
void ViewerPanel::toggle_highlights_on_top() {
    viewer_->highlights_on_top = !viewer_->highlights_on_top;
    viewer_->redraw = 1;
}
void ViewerPanel::frame_all() { viewer_->frame_all(); }
std::optional<Toast> ViewerPanel::toggle_grid_dimension() { return viewer_->toggle_grid_dimension(); }
std::optional<Toast> ViewerPanel::toggle_top_hole_dimension() { return viewer_->toggle_top_hole_dimension(); }
std::optional<Toast> ViewerPanel::toggle_clear_dimensions() { return viewer_->toggle_clear_dimensions(); }
void ViewerPanel::set_dimensions_shown(bool shown) { viewer_->dimensions_shown = shown; }
void ViewerPanel::delete_selected() {
    if (!viewer_->delete_selected_dimension()) viewer_->delete_selected_comment();
}
void ViewerPanel::cancel_or_undo() {
    if (viewer_->pending_point) {
        viewer_->pending_point.reset();
        viewer_->axis_lock.reset();
    } else {
        viewer_->remove_last_dimension();
    }
}
void ViewerPanel::cycle_axis_lock() {
    Viewer& v = *viewer_;
    if (!v.pending_point) return;
    if (!v.axis_lock) v.axis_lock = core::Axis::X;
    else if (*v.axis_lock == core::Axis::X) v.axis_lock = core::Axis::Y;
    else if (*v.axis_lock == core::Axis::Y) v.axis_lock = core::Axis::Z;
    else v.axis_lock.reset();
}

void ViewerPanel::set_touch_mode(bool on) { viewer_->touch_mode = on; }
void ViewerPanel::set_done_welds(const std::vector<std::string>& keys) {
    viewer_->done_welds = std::set<std::string>(keys.begin(), keys.end());
}
bool ViewerPanel::annotations_dirty() const { return viewer_->annotations_dirty; }
bool ViewerPanel::take_annotations_dirty() {
    const bool d = viewer_->annotations_dirty;
    viewer_->annotations_dirty = false;
    return d;
}
ModelAnnotations ViewerPanel::annotations_to_store() const { return viewer_->annotations_to_store(); }
void ViewerPanel::load_annotations(const ModelAnnotations& stored) { viewer_->load_annotations(stored); }

// Aspect, visible fraction and the lens shift eased towards the insets'
// centre (set at once for a scene's camera); true while still easing.
bool ViewerPanel::fit_lens(float w, float h, float dt) {
    Viewer& v = *viewer_;
    v.view_aspect = w / h;
    const auto& in = v.view_insets;
    v.visible_fraction = {std::clamp((w - in[0] - in[1]) / w, 0.25f, 1.0f),
                          std::clamp((h - in[2] - in[3]) / h, 0.25f, 1.0f)};
    const Ndc wanted{std::clamp((in[0] - in[1]) / w, -0.75f, 0.75f), std::clamp((in[3] - in[2]) / h, -0.75f, 0.75f)};
    if (v.scene_camera_pending) {
        v.lens_shift = v.camera.lens_shift = wanted;
        v.scene_camera_pending = false;
        v.apply_scene_camera();
    } else if (v.lens_shift != wanted) {
        const float k = 1.0f - std::exp(-14.0f * std::min(std::max(dt, 0.0f), 0.1f));
        for (int i = 0; i < 2; ++i) v.lens_shift[i] += (wanted[i] - v.lens_shift[i]) * k;
        if (std::max(std::fabs(wanted[0] - v.lens_shift[0]), std::fabs(wanted[1] - v.lens_shift[1])) < 0.002f)
            v.lens_shift = wanted;
        v.camera.lens_shift = v.lens_shift;
        return true;
    }
    return false;
}

// Walk start: the walker from the centre ray, the cursor confined and hidden.
void ViewerPanel::start_walk(WindowControl* window) {
    Viewer& v = *viewer_;
    v.walk_request = false;
    const CameraRay ray = v.camera.screen_ray(0, 0, v.view_aspect);
    v.walk = walk_ground_ray(walk_ray_cast(v), ray.origin, ray.direction, v.camera);
    set_walk_camera(v.camera, *v.walk);
    v.clear_selection();
    v.dimension_tool = false;
    v.pending_point.reset();
    v.axis_lock.reset();
    v.hover_snap.reset();
    v.redraw = 1;
    if (window) {
        window->set_cursor_grab(true);
        window->show_cursor(false);
        grabbed_window_ = window;
    }
}

// Walking: the pointer kept at the centre, the walker stepped, the camera from its pose.
void ViewerPanel::walk_frame(const ViewerDrawArgs& args, bool pointer_known) {
    Viewer& v = *viewer_;
    const ImGuiIO& io = ImGui::GetIO();
    const WalkInput wi = walk_input(io, args.input);
    const float cx = (args.min[0] + args.max[0]) * 0.5f, cy = (args.min[1] + args.max[1]) * 0.5f;
    if ((!pointer_known || std::hypot(io.MousePos.x - cx, io.MousePos.y - cy) > 2.0f) && args.window)
        args.window->warp_pointer(cx, cy);
    ImGui::SetMouseCursor(ImGuiMouseCursor_None);
    walk_step(*v.walk, walk_ray_cast(v), wi);
    set_walk_camera(v.camera, *v.walk);
    drag_ = {};
    v.orbit_pivot.reset();
    v.pan_depth.reset();
    v.hover_snap.reset();
    v.loupe_finger.reset();
}

// The scene frame, handed to the renderer's paint callback under the
// overlays; true when another frame should follow at once.
bool ViewerPanel::paint_scene(const ViewerDrawArgs& args, bool changed, double now) {
    Viewer& v = *viewer_;
    // The view moves while a drag is under way; its release draws the frame that ends it.
    const bool moving = drag_.active;
    // In the touch layout small batches drop out while the view moves and for 0.3 s after.
    bool lightened = false;
    if (changed) {
        v.last_view_change = now;
        lightened = v.touch_mode;
    } else if (v.touch_mode && now - v.last_view_change < 0.3) {
        lightened = true;
        args.repaint.request_after(std::max(v.last_view_change + 0.3 - now, 0.0) + 0.02);
    }
    // A new panel's first frame only places the widgets: the layout gives the
    // view its size in the next one, so the scene (and its shadow maps) is
    // first drawn at the size it keeps rather than drawn twice.
    const bool settling = !laid_out_;
    laid_out_ = true;
    if (settling) return true;
    if (!args.callbacks) return false;
    SceneInput si;
    si.tier = args.tier;
    si.show_edges = args.show_edges;
    si.view_points = {args.max[0] - args.min[0], args.max[1] - args.min[1]};
    si.pixels_per_point = args.pixels_per_point;
    si.time = now;
    si.lightened = lightened;
    si.moving = moving;
    BuiltFrame built = build_scene_frame(v, si);
    if (built.repaint_after) args.repaint.request_after(*built.repaint_after);
    args.callbacks->add(ImGui::GetWindowDrawList(),
                        new_scene_paint_callback(args.min, args.max, std::move(built.frame)));
    return built.repaint_now;
}

// The overlays, then the loupe of a measuring hold; true when another frame
// should follow at once.
bool ViewerPanel::paint_overlays(const ViewerDrawArgs& args, const ViewRect& rect, bool hovered, bool pointer_known) {
    Viewer& v = *viewer_;
    const ImGuiIO& io = ImGui::GetIO();
    ImDrawList* painter = ImGui::GetWindowDrawList();
    painter->PushClipRect(ImVec2(args.min[0], args.min[1]), ImVec2(args.max[0], args.max[1]), true);
    OverlayInput oi;
    oi.rect = rect;
    if (hovered && pointer_known && !v.walk) oi.pointer = std::array<float, 2>{io.MousePos.x, io.MousePos.y};
    if (drag_.active) oi.drag_anchor = drag_.anchor;
    draw_overlays(painter, v, oi);
    const bool again = v.comment_to_place && oi.pointer;  // the ghost follows the pointer's ray
    if (v.loupe_finger && v.dimension_tool) {
        LoupeContent content;
        content.finger = *v.loupe_finger;
        if (v.hover_snap && v.hover_snap->tag != SnapTag::None)
            if (auto p = screen_point(v, v.hover_snap->point, rect, v.view_aspect))
                content.snap = LoupeSnap{*p, v.hover_snap->colour, std::string(v.hover_snap->label)};
        if (v.pending_point)
            if (auto p = screen_point(v, v.pending_point->point, rect, v.view_aspect)) content.anchor = *p;
        place_loupe(painter, args.callbacks, rect, content);
    }
    painter->PopClipRect();
    return again;
}

bool ViewerPanel::draw(const ViewerDrawArgs& args) {
    Viewer& v = *viewer_;
    const ImGuiIO& io = ImGui::GetIO();
    const ImVec2 min(args.min[0], args.min[1]);
    const float w = args.max[0] - args.min[0], h = args.max[1] - args.min[1];
    if (!(w >= 8.0f) || !(h >= 8.0f)) return false;

    // One widget over the whole view that senses every button.
    ImGui::SetCursorScreenPos(min);
    ImGui::InvisibleButton(
        "viewer_panel", ImVec2(w, h),
        ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight | ImGuiButtonFlags_MouseButtonMiddle);
    ui::record_area("viewer_panel", min, ImVec2(args.max[0], args.max[1]));
    const bool hovered = ImGui::IsItemHovered();
    const bool active = ImGui::IsItemActive();
    const double now = ImGui::GetTime();
    bool again = fit_lens(w, h, io.DeltaTime);

    const bool pointer_known = ImGui::IsMousePosValid(&io.MousePos) && std::isfinite(io.MousePos.x) &&
                               std::isfinite(io.MousePos.y);
    const Ndc ndc{2 * (io.MousePos.x - min.x) / w - 1, 1 - 2 * (io.MousePos.y - min.y) / h};
    const ViewRect rect{min.x, min.y, args.max[0], args.max[1]};

    if (v.walk_request) start_walk(args.window);
    bool changed = true;
    if (v.walk) walk_frame(args, pointer_known);
    else changed = handle_input(args, rect, hovered, active, pointer_known, ndc, now);

    if (paint_scene(args, changed, now)) again = true;
    if (paint_overlays(args, rect, hovered, pointer_known)) again = true;
    if (again) args.repaint.request();
    return changed;
}

// What one frame's input handling reads: the call's arguments and the
// touch state taken from the frame's events (read_touch_state).
struct ViewerPanel::InputFrame {
    const ViewerDrawArgs& args;
    const ViewRect& rect;
    bool hovered = false;
    bool active = false;
    bool pointer_known = false;
    Ndc ndc{};
    double now = 0.0;
    float w = 0.0f, h = 0.0f;
    RepaintRequest snap_repaint;
    std::array<float, 2> pointer{};
    bool down[3] = {false, false, false};
    const InputEvent* gesture = nullptr;
    const InputEvent* regrip = nullptr;  // the latest gesture over a changed set of fingers
    float gesture_zoom = 1.0f;
    bool press_gestured = false;
    bool any_down = false;
    bool touch_in_effect = false;
    bool primary_orbits = false;
};

bool ViewerPanel::handle_input(const ViewerDrawArgs& args, const ViewRect& rect, bool hovered, bool active,
                               bool pointer_known, Ndc ndc, double now) {
    const ImGuiIO& io = ImGui::GetIO();
    const RepaintHandle repaint_handle = args.repaint;
    InputFrame f{.args = args,
                 .rect = rect,
                 .hovered = hovered,
                 .active = active,
                 .pointer_known = pointer_known,
                 .ndc = ndc,
                 .now = now,
                 .w = rect.width(),
                 .h = rect.height(),
                 .snap_repaint = [repaint_handle](double seconds) { repaint_handle.request_after(seconds); },
                 .pointer = {io.MousePos.x, io.MousePos.y}};
    for (int b = 0; b < 3; ++b) f.down[b] = io.MouseDown[b];
    read_touch_state(f);
    start_drag(f);
    bool changed = drag_navigation(f);
    changed = touch_gesture(f) || changed;
    changed = keyboard_fly(f) || changed;
    changed = wheel_zoom(f) || changed;
    // 14. Approach animation.
    if (viewer_->approach.active) {
        viewer_->step_approach(now);
        changed = true;
    }
    handle_clicks(f);
    update_hover_snap(f);
    changed = touch_measuring(f) || changed;
    return changed;
}

// 6. Touch state: a two-finger gesture latches until every button and
//    finger is up; in the touch layout a one-finger drag orbits unless
//    latched or measuring.
void ViewerPanel::read_touch_state(InputFrame& f) {
    const Viewer& v = *viewer_;
    const ImGuiIO& io = ImGui::GetIO();
    // A slow frame takes in several gesture events: their zoom steps compound. A
    // changed set of fingers changes the spread with no finger moving, so a
    // regrip's step is left out.
    if (f.args.input)
        for (const InputEvent& e : f.args.input->events) {
            if (e.type == InputEvent::Type::Gesture && e.fingers >= 2) {
                f.gesture = &e;
                if (!e.regrip && std::isfinite(e.zoom) && e.zoom > 0) f.gesture_zoom *= e.zoom;
            }
            if (f.gesture == &e && e.regrip) f.regrip = &e;
            if (e.type == InputEvent::Type::PointerButton && e.touch && e.button == PointerButton::Primary)
                finger_down_ = e.pressed;
        }
    if (!io.MouseDown[0]) finger_down_ = false;  // a lift that never came still ends the touch
    // A press that took part in a two-finger gesture pans or zooms: its lift is no click.
    f.press_gestured = gesture_latch_ || f.gesture;
    f.any_down = io.MouseDown[0] || io.MouseDown[1] || io.MouseDown[2] || io.MouseDown[3] || io.MouseDown[4] ||
                 finger_down_;
    f.touch_in_effect = finger_down_ || f.gesture || v.touch_mode || v.hold_drag.phase != HoldDrag::Phase::Idle ||
                        v.hold_drag_active;
    if (!f.touch_in_effect) gesture_latch_ = false;
    else if (f.gesture) gesture_latch_ = true;
    else if (f.any_down) f.primary_orbits = !gesture_latch_ && !v.hold_drag_active;
    else {
        gesture_latch_ = false;
        f.primary_orbits = !v.hold_drag_active;
    }
}

// 8, 9. Drags: the first button that moved past the threshold while the view held it.
void ViewerPanel::start_drag(const InputFrame& f) {
    Viewer& v = *viewer_;
    const bool* down = f.down;
    if (drag_.active && !(f.active && down[drag_.button])) drag_ = {};
    if (!drag_.active && f.active) {
        for (int b : {2, 0, 1})
            if (down[b] && ImGui::IsMouseDragging(b)) {
                drag_.active = true;
                drag_.button = b;
                break;
            }
        if (drag_.active) v.double_tap.armed = false;
        if (drag_.active && f.pointer_known) anchor_drag(f);
        if (drag_.active && down[1]) {  // 15. a secondary drag drops the dimension in progress
            v.pending_point.reset();
            v.axis_lock.reset();
        }
    }
    // A drag under way stops an approach, also one a middle click started during it.
    if (drag_.active) {
        v.approach.active = false;
    } else {
        v.orbit_pivot.reset();
        v.pan_depth.reset();
    }
}

// A starting drag's pivot, anchor and pan depth under the pointer.
void ViewerPanel::anchor_drag(const InputFrame& f) {
    Viewer& v = *viewer_;
    const bool* down = f.down;
    const Ndc& ndc = f.ndc;
    const bool middle = down[2], shift = ImGui::GetIO().KeyShift;
    if (middle || (f.primary_orbits && down[0])) {
        v.orbit_pivot = v.orbit_pivot_at(ndc[0], ndc[1]);
        drag_.anchor = v.orbit_pivot;
    }
    if ((middle && shift) || (down[0] && !middle && !f.primary_orbits)) {
        const CameraRay ray = v.camera.screen_ray(ndc[0], ndc[1], v.view_aspect);
        if (auto hit = v.cast(ray.origin, ray.direction)) drag_.anchor = hit->point;
        else {
            const float d = v.focus_distance();
            drag_.anchor = Vec3{ray.origin[0] + d * ray.direction[0], ray.origin[1] + d * ray.direction[1],
                                ray.origin[2] + d * ray.direction[2]};
        }
    }
    if (down[0] || middle) v.pan_depth = v.pan_depth_at(ndc[0], ndc[1]);
}

// 7, 10. Drag navigation; true when the camera moved.
bool ViewerPanel::drag_navigation(const InputFrame& f) {
    Viewer& v = *viewer_;
    const ImGuiIO& io = ImGui::GetIO();
    const bool* down = f.down;
    if (!drag_.active || f.gesture || (f.touch_in_effect && !f.primary_orbits)) return false;
    const float dx = std::isfinite(io.MouseDelta.x) ? io.MouseDelta.x : 0.0f;
    const float dy = std::isfinite(io.MouseDelta.y) ? io.MouseDelta.y : 0.0f;
    if (dx == 0 && dy == 0) return false;
    const float depth = v.pan_depth.value_or(v.camera.distance());
    const float touch_gain = std::max(120.0f * kDeg / std::min(f.w, f.h), 0.1f * kDeg);
    if (down[2] && io.KeyShift) v.camera.pan(dx, dy, f.h, depth);
    else if (down[2] || (f.primary_orbits && down[0])) {
        const float k = f.primary_orbits && down[0] ? touch_gain : 0.1f * kDeg;
        if (v.orbit_pivot) v.camera.orbit_about(*v.orbit_pivot, -k * dx, -k * dy);
        else v.camera.orbit_target(-k * dx, -k * dy);
    } else if (down[1]) v.camera.look_around(-0.2f * kDeg * dx, -0.2f * kDeg * dy);
    else v.camera.pan(dx, dy, f.h, depth);
    return true;
}

// 11. Two-finger gesture: pan by the centre's movement, zoom at the centre. A finger
//     lifted and another landed moves the centre with no finger moving: the centre
//     the new fingers give is the anchor the pan goes on from. True when the camera moved.
bool ViewerPanel::touch_gesture(const InputFrame& f) {
    Viewer& v = *viewer_;
    const ViewRect& rect = f.rect;
    bool changed = false;
    if (f.regrip && std::isfinite(f.regrip->position[0]) && std::isfinite(f.regrip->position[1]))
        pinch_centre_ = f.regrip->position;
    if (!f.gesture) {
        // The pinch lasts until the fingers lift: the loop draws frames between gesture events.
        if (!f.any_down) pinch_active_ = false;
        return false;
    }
    const std::array<float, 2> c = f.gesture->position;
    const float cx = 2 * (c[0] - rect.left) / f.w - 1, cy = 1 - 2 * (c[1] - rect.top) / f.h;
    if (!std::isfinite(cx) || !std::isfinite(cy)) return false;
    if (!pinch_active_) {
        pinch_active_ = true;
        v.double_tap.armed = false;
        v.approach.active = false;
        v.orbit_pivot.reset();
        drag_.anchor.reset();
        v.pinch_depth = v.pan_depth_at(cx, cy);
        v.hold_drag.reset();
    } else {
        const float tx = c[0] - pinch_centre_[0], ty = c[1] - pinch_centre_[1];
        if (tx != 0 || ty != 0) {
            v.camera.pan(tx, ty, f.h, v.pinch_depth);
            changed = true;
        }
        const float zoom = f.gesture_zoom;
        if (std::isfinite(zoom) && zoom > 0 && std::fabs(zoom - 1) > 1e-4f) {
            v.zoom_factor_at(cx, cy, std::clamp(zoom, 0.1f, 10.0f));
            changed = true;
        }
    }
    pinch_centre_ = c;
    return changed;
}

// 12. Keyboard fly; true when a fly key moves the camera.
bool ViewerPanel::keyboard_fly(const InputFrame& f) {
    Viewer& v = *viewer_;
    const ImGuiIO& io = ImGui::GetIO();
    FlyKeys keys;
    keys.right = key_down(io, Key::D) - key_down(io, Key::A);
    keys.forward = key_down(io, Key::W) - key_down(io, Key::S);
    keys.up = key_down(io, Key::E) - key_down(io, Key::Q);
    if (f.down[1]) keys.vertical = key_down(io, Key::Space) - (io.KeyShift ? 1 : 0);
    else if (io.KeyShift) keys.right = keys.forward = keys.up = 0;
    keys.fast = io.KeyCtrl;
    keys.text_has_keyboard = io.WantTextInput;
    const bool moving = keys.right || keys.forward || keys.up || keys.vertical;
    if (moving || v.fly_ramp != 0) v.fly_step(keys, io.DeltaTime);
    return moving && !keys.text_has_keyboard;
}

// 13. Wheel and Ctrl+wheel; true when the view zoomed.
bool ViewerPanel::wheel_zoom(const InputFrame& f) {
    Viewer& v = *viewer_;
    const ImGuiIO& io = ImGui::GetIO();
    if (!f.hovered || !std::isfinite(io.MouseWheel) || io.MouseWheel == 0) return false;
    const std::optional<Ndc> at = f.pointer_known ? std::optional<Ndc>(f.ndc) : std::nullopt;
    if (io.KeyCtrl) {
        const float k = std::exp(std::clamp(io.MouseWheel, -10.0f, 10.0f) * 0.1f);
        const Ndc c = at.value_or(Ndc{0, 0});
        v.zoom_factor_at(c[0], c[1], k);
    } else {
        v.wheel(at, std::clamp(io.MouseWheel, -1000.0f, 1000.0f) * 50.0f);
    }
    return true;
}

// A release of button `b` over the view that did not drag and was no gesture's.
bool ViewerPanel::clicked(const InputFrame& f, int b) const {
    const ImGuiIO& io = ImGui::GetIO();
    return f.hovered && !f.press_gestured && ImGui::IsMouseReleased(b) &&
           io.MouseDragMaxDistanceSqr[b] < io.MouseDragThreshold * io.MouseDragThreshold;
}

// 15, 16. Clicks: a release over the view that did not drag; the release
//         of a second press in quick succession completes a double click.
void ViewerPanel::handle_clicks(const InputFrame& f) {
    Viewer& v = *viewer_;
    const ImGuiIO& io = ImGui::GetIO();
    const Ndc& ndc = f.ndc;
    if (ImGui::IsMouseClicked(0)) double_press_ = f.hovered && ImGui::IsMouseDoubleClicked(0);
    if (clicked(f, 1)) {
        v.pending_point.reset();
        v.axis_lock.reset();
    }
    if (v.comment_to_place) {
        // The comment waits until a click with a position places it.
        if (clicked(f, 0) && f.pointer_known) {
            Comment c;
            c.id = next_numeric_id(v.comments, [](const Comment& e) -> const std::string& { return e.id; });
            c.text = std::move(*v.comment_to_place);
            c.position = v.comment_point(ndc[0], ndc[1], v.view_aspect);
            v.comment_to_place.reset();
            v.comments.push_back(std::move(c));
            v.annotations_dirty = true;
        }
    } else if (f.pointer_known) {
        if (clicked(f, 0) && double_press_ && !f.touch_in_effect && !v.dimension_tool) {
            // The double click's first click chose the chain again at its default level; the
            // step goes below the level shown before it, so each double click goes one deeper.
            if (before_click_ && before_click_->selection == v.selection) v.focused = before_click_->focused;
            before_click_.reset();
            v.click_select(ndc[0], ndc[1], v.view_aspect, true, false);
        } else if (clicked(f, 2)) {
            v.start_approach(ndc[0], ndc[1], f.now);
        } else if (clicked(f, 0) && !f.gesture && !v.hold_drag_active) {
            primary_click(f);
        }
    }
    if (!io.MouseDown[0] && !ImGui::IsMouseReleased(0)) double_press_ = false;
}

// A single primary click: picks a dimension or comment, places a dimension
// point, or selects (in touch, with a tolerance; a double tap also zooms).
void ViewerPanel::primary_click(const InputFrame& f) {
    Viewer& v = *viewer_;
    const ImGuiIO& io = ImGui::GetIO();
    const Ndc& ndc = f.ndc;
    const std::array<float, 2>& pointer = f.pointer;
    before_click_ = ShownLevel{v.selection, v.focused};
    // Taps are timed by their lifts' own times: a slow frame may carry a lift long after it came.
    const double lift = f.args.input ? f.args.input->button_time(PointerButton::Primary, false) : f.now;
    const bool tap = f.touch_in_effect && double_tap_detector(v.double_tap, lift, pointer[0], pointer[1]);
    if (!v.pending_point) {
        if (auto d = pick_dimension(v, pointer, f.rect, v.view_aspect)) {
            v.clear_selection();
            v.selected_dimension = d;
            v.redraw = 1;
            return;
        }
        if (auto c = pick_comment(v, pointer, f.rect, v.view_aspect)) {
            v.clear_selection();
            v.selected_comment = c;
            v.redraw = 1;
            return;
        }
    }
    if (v.dimension_tool) {
        v.selected_dimension.reset();
        v.selected_comment.reset();
        v.place_dimension_point_when_ready(ndc[0], ndc[1], v.view_aspect, f.h, f.snap_repaint);
    } else if (f.touch_in_effect) {
        const auto hit = tolerant_pick(v, pointer, f.rect, v.view_aspect);
        v.select_from_pick(hit.has_value(), hit ? hit->part : 0, false, io.KeyCtrl);
        if (tap) v.zoom_to_selection();
    } else {
        v.click_select(ndc[0], ndc[1], v.view_aspect, false, io.KeyCtrl);
    }
}

// 17. Hover snap (none until the snap index is built off this thread).
void ViewerPanel::update_hover_snap(const InputFrame& f) {
    Viewer& v = *viewer_;
    if (!v.dimension_tool) v.waiting_snap.reset();  // a click the tool's end dropped
    v.answer_waiting_snap(f.snap_repaint);
    v.hover_snap.reset();
    if (v.dimension_tool && !v.comment_to_place && f.hovered && !drag_.active && f.pointer_known &&
        v.snap_index_ready(f.snap_repaint)) {
        const SnapResult s = v.snap_search(f.ndc[0], f.ndc[1], v.view_aspect, f.h);
        if (s.tag != SnapTag::None) v.hover_snap = s;
    }
}

// 18. Touch measuring: hold a finger still to open the loupe, slide, lift to
//     place. True when the loupe's snap changed.
bool ViewerPanel::touch_measuring(const InputFrame& f) {
    Viewer& v = *viewer_;
    if (!f.touch_in_effect) return false;
    v.loupe_finger.reset();
    if (!v.dimension_tool || f.gesture || v.comment_to_place || v.walk) {
        v.hold_drag.reset();
        v.hold_drag_active = false;
        return false;
    }
    const bool primary_down = ImGui::GetIO().MouseDown[0];
    const std::optional<std::array<float, 2>> latest = f.pointer_known ? std::optional<std::array<float, 2>>(f.pointer)
                                                                       : std::nullopt;
    if (ImGui::IsMouseClicked(0) && f.active && latest) {
        v.hold_drag_active = false;
        v.hold_drag.press(f.now, *latest);
    }
    if (latest) v.last_touch_position = latest;
    const bool changed = v.last_touch_position && track_measuring_finger(f, primary_down);
    if (v.hold_drag.phase == HoldDrag::Phase::Idle && !primary_down) {
        v.hold_drag_active = false;
        v.last_touch_position.reset();
    }
    if (v.hold_drag.phase == HoldDrag::Phase::Dragging) v.loupe_finger = v.last_touch_position;
    return changed;
}

// One step of the measuring finger's hold and drag at its last position;
// true when the loupe's snap changed.
bool ViewerPanel::track_measuring_finger(const InputFrame& f, bool primary_down) {
    Viewer& v = *viewer_;
    const ViewRect& rect = f.rect;
    const float w = f.w, h = f.h;
    auto snap_at = [&](const std::array<float, 2>& p) {
        if (!v.snap_index_ready(f.snap_repaint)) return SnapResult{};
        return v.snap_search(2 * (p[0] - rect.left) / w - 1, 1 - 2 * (p[1] - rect.top) / h, v.view_aspect, h);
    };
    const std::array<float, 2> at = *v.last_touch_position;
    const HoldDrag::Phase phase = v.hold_drag.phase;
    const HoldDragEvent e = track_hold_drag(v.hold_drag, f.now, at[0], at[1], primary_down);
    using Kind = HoldDragEvent::Kind;
    if (e.kind == Kind::None && v.hold_drag.phase == HoldDrag::Phase::Pressed && phase == HoldDrag::Phase::Pressed) {
        const SnapResult s = snap_at(at);
        if (s.tag != SnapTag::None) v.hover_snap = s;
        f.args.repaint.request_after(0.04);
        return true;
    }
    if (e.kind == Kind::HoldStarted) {
        const SnapResult s = snap_at(at);
        if (s.tag == SnapTag::None) {
            v.hold_drag.reset();
            return false;
        }
        v.hold_drag_active = true;
        v.hover_snap = s;
        return true;
    }
    if (e.kind == Kind::Moved) {
        const SnapResult s = snap_at(e.position);
        if (s.tag != SnapTag::None) v.hover_snap = s;
        else v.hover_snap.reset();
        return true;
    }
    if (e.kind == Kind::Released) {
        v.selected_dimension.reset();
        v.selected_comment.reset();
        v.place_dimension_point_when_ready(2 * (e.position[0] - rect.left) / w - 1,
                                           1 - 2 * (e.position[1] - rect.top) / h, v.view_aspect, h, f.snap_repaint);
    }
    return false;
}

}  // namespace kivoro::app
