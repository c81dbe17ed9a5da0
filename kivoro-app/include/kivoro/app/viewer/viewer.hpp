// The Viewer: the whole state of the 3D view of one loaded model (shared
// model tables, what is derived from them once, visibility, selection,
// dimensions and comments, Markout caches, field-weld marks, camera and
// navigation anchors, erection playback, display switches) and the
// model-side operations over it. Plain calls on the UI thread with plain
// arguments (NDC points, aspect, view height in points, input time); the
// panel only maps input to them. Actions that can be refused return a Toast.
// Nothing here draws or touches a GPU or a window.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kivoro/app/render/draw_lists.hpp"
#include "kivoro/app/render/frame.hpp"
#include "kivoro/app/store/annotation_store.hpp"
#include "kivoro/app/tasks/task.hpp"
#include "kivoro/app/viewer/camera.hpp"
#include "kivoro/app/viewer/dimensions.hpp"
#include "kivoro/app/viewer/toast.hpp"
#include "kivoro/app/viewer/touch.hpp"
#include "kivoro/app/viewer/walk.hpp"
#include "kivoro/core/model/model.hpp"
#include "kivoro/core/model/visibility.hpp"
#include "kivoro/core/queries/erection.hpp"
#include "kivoro/core/queries/grid.hpp"
#include "kivoro/core/queries/markout.hpp"
#include "kivoro/core/queries/measure.hpp"
#include "kivoro/core/queries/pick.hpp"

namespace kivoro::app {

// What a snap found: a point, a point with a surface normal, or nothing.
enum class SnapTag : uint8_t { Point, PointWithNormal, None };

// The snap under the pointer or the pending first point of a dimension.
struct SnapResult {
    SnapTag tag = SnapTag::None;
    Vec3 normal{};           // unit, facing the viewer (PointWithNormal)
    std::string_view label;  // static text: a snap kind's label
    Vec3 point{};            // projected onto the locked axis when the lock applies
    Vec3 marker{};           // the snapped feature point
    uint32_t colour = 0;     // 0xRRGGBBAA
    bool operator==(const SnapResult&) const = default;
};

struct ErectionPlayback {
    uint64_t step = 0;
    double speed = 1.0;
    double last_step_time = 0;
    bool piece_mode = false;
    bool current_stage_only = false;
    bool hide_out_of_scope = false;
    bool playing = false;
    ErectionPhase phase = ErectionPhase::Off;
};

// The erection panel's commands to the playback.
namespace erection {
struct Start {};
struct Back {};
struct Play {};
struct Pause {};
struct Next {};
struct End {};
struct GoToStage {
    uint64_t index = 0;
};
struct GoToStep {
    uint64_t index = 0;
};
struct PieceMode {
    bool on = false;
};
struct CurrentStageOnly {
    bool on = false;
};
struct HideOutOfScope {
    bool on = false;
};
struct Speed {
    double value = 0;
};
}  // namespace erection
using ErectionCommand = std::variant<erection::Start, erection::Back, erection::Play, erection::Pause, erection::Next,
                                     erection::End, erection::GoToStage, erection::GoToStep, erection::PieceMode,
                                     erection::CurrentStageOnly, erection::HideOutOfScope, erection::Speed>;

// The standard views, in menu order; a value past Iso is taken as North.
enum class StandardView : uint8_t { North, East, West, South, Top, Bottom, Iso };

// Keys held this frame for the keyboard fly: each axis -1, 0 or 1.
struct FlyKeys {
    int right = 0, forward = 0, up = 0;
    int vertical = 0;   // Space - Shift while the secondary button is held
    bool fast = false;  // Ctrl
    bool text_has_keyboard = false;
};

// Caches filled on demand; lock-guarded because the shared values they hold
// are handed to callers. Kept behind a pointer so the Viewer stays movable.
struct ViewerCaches {
    std::mutex mutex;
    std::optional<std::vector<core::CompassMark>> compass;
    std::optional<std::pair<std::optional<uint32_t>, std::shared_ptr<const core::MarkoutResult>>> markout;
    // (object, effective pinned grid) -> mark, null when the object has none.
    std::map<std::pair<uint32_t, std::optional<uint32_t>>, std::shared_ptr<const core::TopHoleMark>> top_holes;
    std::shared_ptr<const std::vector<core::ErectionSequence>> erection_plans;
    std::shared_ptr<const core::SnapIndex> snap_index;
    PendingTask<std::shared_ptr<const core::SnapIndex>> snap_index_build;  // while it is built
};

// A model's erection plans as the viewer plays them: its own, else one
// sequence of the whole model. Any thread.
std::shared_ptr<const std::vector<core::ErectionSequence>> make_erection_plans(const core::ModelTables& model);

// Who writes what. The record is made whole by `create` (on the model
// preparation task, before anything else sees it), then owned by the view
// panel and read and written on the UI thread only, for as long as that model
// is open; every field is valid for the record's whole life. "Viewer" below
// means the member functions of this record (viewer/*.cpp); "the panel" the
// 3D view panel and its input, the host that frames it, and the shortcuts;
// "the screens" the tool bars, menus, sheets and panels drawn over it.
struct Viewer {
    // Model and what is derived from it once: set by `create`, read-only after.
    std::shared_ptr<const core::ModelTables> model_tables;
    core::PartBvh part_bvh;
    std::vector<core::GridEntry> grids;
    std::vector<uint32_t> field_welds;
    float model_radius = 1.0f;
    Vec3 model_centre{};  // centre of the model box; the origin when the box is empty or not finite

    // Visibility. The filter is set from the start scene by `create` and
    // go_home and edited by the Tags pane;
    // the two masks are written only by refresh_visibility (one entry per
    // object / per model dimension) and are stale between a filter change and
    // that call. `isolated` and `field_welds_shown` change through the
    // Viewer's toggles (tool bars, shortcuts, touch actions);
    // `dimensions_shown` by a touch action and back on by the Viewer's
    // Markout and dimension calls.
    core::VisibilityFilter visibility_filter;
    std::vector<uint8_t> object_visible;
    std::vector<uint8_t> dimension_visible;
    std::optional<uint32_t> isolated;
    bool field_welds_shown = false;
    bool dimensions_shown = true;

    // Selection: written by the Viewer's selection calls (clicks, the
    // outliner, the inspector's chain, Markout); `focused` indexes `selection`
    // and is meaningful only while it is not empty; `selected_dimension` and
    // `selected_comment` index `dimensions` and `comments`. `highlights_on_top`
    // is the tool bars' switch; `highlights_on_top_saved` holds the user's
    // value while an outliner choice forces it on (the next pick puts it
    // back), and is none otherwise.
    std::vector<uint32_t> selection;
    size_t focused = 0;
    std::vector<uint32_t> weld_selection;
    std::optional<size_t> selected_dimension;
    std::optional<size_t> selected_comment;
    bool highlights_on_top = false;
    std::optional<bool> highlights_on_top_saved;

    // Dimensions, comments and their tool. The lists are replaced by
    // load_annotations when the shell shows the model, then changed by the
    // Viewer's dimension, comment and Markout calls, the panel and the tool
    // bar, each of which sets `annotations_dirty`; the shell clears it when it
    // saves them.
    // `cleared_dimensions` holds what "Clear all dimensions" took, until the
    // same button brings it back (the tool bar's clear_measures drops both).
    // The tool state (`dimension_tool`, the pending first point, the hover
    // snap, the axis lock and the comment being written or placed) is the
    // panel's and the tool bar's, rewritten every frame the tool is in use.
    std::vector<Dimension> dimensions;
    std::vector<Dimension> cleared_dimensions;
    std::vector<Comment> comments;
    bool annotations_dirty = false;
    bool dimension_tool = false;
    std::optional<SnapResult> pending_point, hover_snap;
    // A click asked for a dimension point before the snap index was built:
    // where, and the camera it was asked from.
    struct WaitingSnap {
        float x = 0, y = 0, aspect = 1, height = 1;
        Camera camera;
    };
    std::optional<WaitingSnap> waiting_snap;
    // Starts the snap index's build task (empty: a task thread); tests hold it.
    ThreadStarter snap_task_starter;
    std::optional<core::Axis> axis_lock;
    std::optional<std::string> composing_comment, comment_to_place;

    // Markout reference: the object of the pinned grid, or none; changed by
    // the Viewer's Markout calls ("Measure along" cycles it).
    std::optional<uint32_t> pinned_grid;

    // Field welds: the keys marked done, set from the settings by the shell
    // when it shows the model, then changed by set_welds_done, which sets
    // `welds_changed`; the host copies them to the settings and clears it.
    std::set<std::string> done_welds;
    bool welds_changed = false;

    // Camera and navigation: the panel's input and the Viewer's navigation
    // calls. `view_insets` is written by the host every frame; the aspect,
    // visible fraction and lens shift by the panel every frame before input
    // is handled. `scene_camera_pending` starts true and is cleared by the
    // panel's first frame; `walk_request` is set by the walk shortcut and
    // taken by the panel's next frame, which starts `walk` (none: not
    // walking). The touch gesture fields are the panel's alone; `touch_mode`
    // is set by the shell when it shows the model.
    Camera camera;
    std::optional<Vec3> orbit_pivot;
    std::optional<float> pan_depth;
    float pinch_depth = 1.0f;
    float fly_ramp = 0.0f;
    ApproachAnimation approach;
    std::array<float, 4> view_insets{};  // left, right, top, bottom (points)
    std::array<float, 2> visible_fraction{1, 1};
    Ndc lens_shift{};
    float view_aspect = 16.0f / 9.0f;
    bool scene_camera_pending = true;
    bool walk_request = false;
    std::optional<WalkState> walk;  // walk mode in progress
    // Touch measuring: double taps, the hold-drag with its loupe.
    DoubleTap double_tap;
    HoldDrag hold_drag;
    bool hold_drag_active = false;
    std::optional<std::array<float, 2>> loupe_finger, last_touch_position;
    double last_view_change = -std::numeric_limits<double>::infinity();
    bool touch_mode = false;

    // Erection playback: the erection panel's commands and the per-frame
    // tick (erection_command, tick_erection, set_erection_plan); the plan
    // indexes the shared erection plans.
    ErectionPlayback erection;
    size_t erection_plan = 0;

    // Display. `xray` is the tool bar's and the shortcut's toggle, `unlit`
    // the tool bar's; `show_shadows` and `gamma` are copied from the settings
    // by the host every frame (the settings own them). `render_stats` is filled by
    // the renderer under its own lock and read for the statistics overlay.
    // The two dirty counters are set (to 1) by whatever changes visibility or
    // highlights and cleared by the renderer's draw-list upload.
    bool xray = false;
    bool unlit = false;
    bool show_shadows = true;
    float gamma = 1.4f;
    std::shared_ptr<FrameStats> render_stats = std::make_shared<FrameStats>();
    uint8_t draw_lists_dirty = 1;
    uint8_t redraw = 1;

    // Filled on first use by the Viewer's const queries; never null.
    std::unique_ptr<ViewerCaches> caches = std::make_unique<ViewerCaches>();

    // ---- Record and visibility ----
    static Viewer create(core::ModelTables tables);
    // The same over tables shared with other holders (the renderer, the app).
    static Viewer create(std::shared_ptr<const core::ModelTables> tables);
    const core::ModelTables& model() const { return *model_tables; }
    uint64_t start_scene() const;
    void go_home();
    void refresh_visibility();
    // Replaces dimensions and comments; does not touch annotations_dirty.
    void load_annotations(const ModelAnnotations& stored);
    ModelAnnotations annotations_to_store() const;
    // The focused object of a non-empty selection.
    std::optional<uint32_t> focused_object() const;

    // ---- Camera, framing, standard views ----
    void apply_scene_camera();
    void frame_all();
    void zoom_to_selection();
    void set_standard_view(StandardView view);
    float focus_distance() const;
    void toggle_projection();
    // Nearest visible hit along a ray with no distance limit.
    std::optional<core::PickHit> cast(const Vec3& origin, const Vec3& direction) const;
    std::optional<core::PickHit> cast(const Vec3& origin, const Vec3& direction, float reach) const;
    // Drag start: the depth a pan keeps under the pointer, and the orbit pivot.
    float pan_depth_at(float x, float y) const;
    Vec3 orbit_pivot_at(float x, float y) const;
    // Wheel: dolly along the cursor ray (perspective) or scale the height.
    void wheel(std::optional<Ndc> pointer, float scroll);
    // Toolkit zoom factor at an NDC point (pinch, Ctrl+wheel).
    void zoom_factor_at(float x, float y, float factor);
    void start_approach(float x, float y, double now);
    void step_approach(double now);
    void fly_step(const FlyKeys& keys, float dt);

    // ---- Selection, isolate ----
    std::optional<core::PickHit> pick_at(float x, float y, float aspect) const;
    void click_select(float x, float y, float aspect, bool cycle, bool ctrl);
    void select_from_pick(bool hit, uint32_t part, bool cycle, bool ctrl);
    size_t select_object(uint32_t object);
    void clear_selection();
    Toast toggle_isolate();

    // ---- Markout, grid and top-hole dimensions ----
    std::shared_ptr<const core::MarkoutResult> markout_result() const;
    bool markout_applied() const;
    bool selection_is_member() const;
    bool has_grid_dimension() const;
    std::shared_ptr<const core::TopHoleMark> reference_hole(uint32_t object) const;
    bool selection_has_top_hole() const;
    bool has_top_hole_dimension() const;
    Toast apply_markout();
    Toast toggle_grid_dimension();
    Toast toggle_top_hole_dimension();
    Toast toggle_clear_dimensions();
    void cycle_grid_reference();
    // The pinned grid when it is one of `grids`.
    const core::GridEntry* pinned_grid_entry() const;
    core::MarkoutRefs markout_refs() const;

    // ---- Field welds ----
    bool is_field_weld(uint32_t object) const;
    std::optional<uint32_t> enclosing_field_weld(uint32_t object) const;
    bool is_weld_done(uint32_t object) const;
    std::vector<uint32_t> welds_to_mark() const;
    void set_welds_done(const std::vector<uint32_t>& objects, bool done);
    void toggle_field_welds_shown();

    // ---- Dimensions and comments ----
    bool delete_selected_dimension();
    bool delete_selected_comment();
    bool remove_last_dimension();
    void add_comment(std::string text, const Vec3& position);

    // ---- Snapping and placement ----
    // Waits for the snap index, building it here if no task does.
    const core::SnapIndex& snap_index() const;
    // Never waits long: the snap index once built, else null, the first call
    // starting its build on a task thread (`repaint` asked for when it is
    // done); a model of at most kSnapIndexInlineTriangles has it built at once.
    const core::SnapIndex* snap_index_ready(const RepaintRequest& repaint) const;
    SnapResult snap_search(float x, float y, float aspect, float height) const;
    void place_dimension_point(float x, float y, float aspect, float height);
    // A click's dimension point: placed now when the snap index is ready,
    // else placed from the view of the click once it is (`answer_waiting_snap`).
    void place_dimension_point_when_ready(float x, float y, float aspect, float height, const RepaintRequest& repaint);
    // Places the waiting click's point once the index is ready; whether it did.
    bool answer_waiting_snap(const RepaintRequest& repaint);
    bool point_visible(const Vec3& point) const;
    Vec3 comment_point(float x, float y, float aspect) const;

    // ---- Erection playback ----
    // The model's erection plans (make_erection_plans), made at the first call
    // unless adopted before it.
    const std::vector<core::ErectionSequence>& init_erection_plans() const;
    std::shared_ptr<const std::vector<core::ErectionSequence>> erection_plans_shared() const;
    // Takes plans made from this viewer's model beforehand (on another
    // thread while the viewer was made); kept unless the viewer has its own.
    void adopt_erection_plans(std::shared_ptr<const std::vector<core::ErectionSequence>> plans);
    void erection_command(const ErectionCommand& command, double now);
    bool tick_erection(double now);
    void set_erection_plan(size_t n);
    // The playback shown complete (the erection panel opening).
    void reset_erection_complete();
    // The erection view closed: phase off, everything shown again.
    void close_erection_view();
};

// ---- Field welds ----
// The tag-name test: its letters and digits, lower-cased, contain "fieldweldlocations".
bool is_field_weld_tag_name(std::string_view name);
// FNV-1a 64 over the UTF-16 code units of `text`.
uint64_t fnv1a_utf16(std::string_view text);
std::optional<std::string> field_weld_key(const Viewer& viewer, uint32_t object);

// ---- Dimensions and comments on screen ----
struct ViewRect {
    float left = 0, top = 0, right = 0, bottom = 0;
    float width() const { return right - left; }
    float height() const { return bottom - top; }
};
Vec3 camera_screen_up(const Viewer& viewer);
std::pair<Vec3, Vec3> dimension_line(const Viewer& viewer, const Dimension& dimension, float view_height_px);
// Screen point (points) of a world point, none behind the camera or not finite.
std::optional<std::array<float, 2>> screen_point(const Viewer& viewer, const Vec3& point, const ViewRect& rect,
                                                 float aspect);
std::optional<size_t> pick_dimension(const Viewer& viewer, std::array<float, 2> pointer, const ViewRect& rect,
                                     float aspect);
std::optional<size_t> pick_comment(const Viewer& viewer, std::array<float, 2> pointer, const ViewRect& rect,
                                   float aspect);
std::optional<core::PickHit> tolerant_pick(const Viewer& viewer, std::array<float, 2> position, const ViewRect& rect,
                                           float aspect);

// ---- Markout texts ----
std::string orientation_note(const core::GridFrame& frame);
std::string skipped_list_text(const std::vector<core::MarkoutFailure>& failures);

// ---- Outliner ----
struct OutlinerRow {
    std::string label;
    std::string definition;
    std::string context;
    std::string search_text;
    uint32_t object = 0;
    bool operator==(const OutlinerRow&) const = default;
};
struct OutlinerLists {
    std::vector<OutlinerRow> members, plates, packages;
    std::set<std::string> shared_definitions;
};
struct OutlinerEntry {
    std::string group;                     // the shared definition; empty for a single row
    std::vector<const OutlinerRow*> rows;  // one row, or the group's rows
};
OutlinerLists outliner_members(const core::ModelTables& model);
std::vector<OutlinerEntry> outliner_packages(const std::vector<const OutlinerRow*>& rows,
                                             const std::set<std::string>& shared_definitions);

// ---- Frame records ----
// The renderer's read-only view of the viewer, pointing into it (and into its
// shared erection plans, built here when needed).
DrawListSource draw_list_source(Viewer& viewer);
float weld_pulse(bool field_welds_shown, double time);

struct CascadeContext {
    Vec3 centre{};
    float scene_radius = 1;
    uint32_t map_size = 0;
};
std::array<Vec3, 4> view_slice_corners(const Camera& camera, float aspect, const std::array<Ndc, 4>& corners,
                                       float depth);
void fit_cascade(ShadowCascades& out, const CascadeContext& context, size_t j, const std::array<Vec3, 8>& points,
                 float far);
// Every slot at its unfitted value, count 0, filter 2.
ShadowCascades empty_cascades();
ShadowCascades frame_cascades(const Viewer& viewer, const TierSettings& tier);

// Up to this many triangles the snap index is built where it is first asked
// for (a few milliseconds); a larger model's is built on a task thread.
inline constexpr uint64_t kSnapIndexInlineTriangles = 100'000;

struct SceneInput {
    TierSettings tier;
    bool show_edges = true;
    std::array<float, 2> view_points{};  // width, height of the view in points
    float pixels_per_point = 1;
    double time = 0;         // input time, seconds
    bool lightened = false;  // minimum sizes divided by 0.55
    bool moving = false;     // the view is being dragged
};
struct BuiltFrame {
    SceneFrame frame;
    bool repaint_now = false;             // the render target lags the view
    std::optional<double> repaint_after;  // seconds (unfinished welds pulse)
};
BuiltFrame build_scene_frame(const Viewer& viewer, const SceneInput& input);

}  // namespace kivoro::app
