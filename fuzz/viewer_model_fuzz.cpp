// The viewer over an outside model and outside annotations: a baked model and
// an annotations document from the input (first four bytes, little-endian:
// the length of the baked part; the rest is the document), then everything
// the viewer does with them without a window. Nothing may crash or read out
// of bounds, and the byte lists must stay sized to their tables.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kivoro/app/render/draw_lists.hpp"
#include "kivoro/app/render/tiers.hpp"
#include "kivoro/app/store/annotation_store.hpp"
#include "kivoro/app/viewer/viewer.hpp"
#include "kivoro/core/model/baked.hpp"

namespace {

using namespace kivoro;
using app::ErectionCommand;
using app::SnapTag;
using app::StandardView;
namespace erection = app::erection;

// Aborts unless the visibility lists hold one entry per object and one per dimension. It runs
// again after steps that change selection or visibility, so a broken list is caught near the call
// that broke it.
void check_sizes(const app::Viewer& v) {
    if (v.object_visible.size() != v.model().objects.size() ||
        v.dimension_visible.size() != v.model().dimensions.size())
        std::abort();
    // focused is a position in selection, and the entry there is an object index. A position past
    // the end passes unchecked; one inside must name an object whose byte is exactly 1.
    if (!v.selection.empty() && v.focused < v.selection.size() && v.object_visible[v.selection[v.focused]] != 1)
        std::abort();
}

// Builds the scene for stored tiers 0 to 3 without drawing it, with lightened set for tier 1
// alone.
void frames(app::Viewer& v, double time) {
    for (uint32_t tier = 0; tier < 4; ++tier) {
        app::SceneInput in;
        in.tier = app::tier_settings(app::tier_from_stored(tier));
        in.view_points = {640, 360};
        in.time = time;
        in.lightened = tier == 1;
        const auto built = app::build_scene_frame(v, in);
        if (built.frame.shadows.count > 4) std::abort();
    }
    // Highlight lists carry object indices, so each must lie inside the model's object table.
    const auto lists = app::highlight_lists(app::draw_list_source(v));
    for (const auto& list : lists)
        for (uint32_t o : list)
            if (o >= v.model().objects.size()) std::abort();
}

}  // namespace

// One viewer is carried through all the steps, so each starts from the state the earlier ones
// left; reordering them changes what a saved input exercises.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    uint32_t baked_size = 0;
    std::memcpy(&baked_size, data, 4);
    // The stated length is cut to what is there. With size 10, a prefix of 100 gives n = 6 and an
    // empty document; a prefix of 2 leaves 4 document bytes.
    const size_t n = std::min<size_t>(baked_size, size - 4);
    core::BakedReadOptions options;
    options.memory_limit = uint64_t{64} << 20;
    options.threads = 1;
    auto read = core::read_baked_model_bytes(std::span<const uint8_t>(data + 4, n), options);
    if (!read.ok()) return 0;
    const std::string_view document(reinterpret_cast<const char*>(data + 4 + n), size - 4 - n);

    app::Viewer v = app::Viewer::create(std::move(read.value()));
    check_sizes(v);
    const auto stored = app::parse_annotations_document(document);
    // begin() may be read only when the map has an entry; just the first entry is loaded.
    if (stored && !stored.value().empty()) {
        v.load_annotations(stored.value().begin()->second);
        // Loading alone must not mark the annotations as changed.
        if (v.annotations_dirty) std::abort();
        (void)v.annotations_to_store();
    }
    v.view_aspect = 1.6f;
    v.apply_scene_camera();
    v.go_home();
    v.frame_all();
    for (uint8_t code = 0; code < 8; ++code) v.set_standard_view(static_cast<StandardView>(code));
    v.zoom_to_selection();
    frames(v, 0.3);

    const app::ViewRect rect{0, 0, 640, 400};
    bool ctrl = false;
    // Five by five points from -0.9 to 0.9 in x and y, row by row.
    for (int iy = -2; iy <= 2; ++iy)
        for (int ix = -2; ix <= 2; ++ix) {
            const float x = ix * 0.45f, y = iy * 0.45f;
            (void)v.pick_at(x, y, v.view_aspect);
            const auto snap = v.snap_search(x, y, v.view_aspect, 400);
            // This range test relies on None being the highest SnapTag value.
            if (snap.tag > SnapTag::None) std::abort();
            v.place_dimension_point(x, y, v.view_aspect, 400);
            // Set mid-row, after that point's placement, so it first affects the next one; the
            // rows give axes 0, 1, 2, 0, 1.
            if (ix == 0) v.axis_lock = static_cast<core::Axis>((iy + 2) % 3);
            (void)v.comment_point(x, y, v.view_aspect);
            // Maps -1..1 to the 640 by 400 rect with y flipped: (0.45, 0.45) becomes (464, 110).
            const std::array<float, 2> at{(x + 1) * 320, (1 - y) * 200};
            (void)app::tolerant_pick(v, at, rect, v.view_aspect);
            v.selected_dimension = app::pick_dimension(v, at, rect, v.view_aspect);
            v.selected_comment = app::pick_comment(v, at, rect, v.view_aspect);
            // Both flags flip at every point, so they arrive as true, false and then false, true.
            v.click_select(x, y, v.view_aspect, (ix + iy) % 2 == 0, ctrl);
            ctrl = !ctrl;
            check_sizes(v);
        }
    v.add_comment("fuzz\nline", {0, 0, 0});
    (void)v.delete_selected_dimension();
    (void)v.delete_selected_comment();
    (void)v.toggle_isolate();
    check_sizes(v);
    v.toggle_field_welds_shown();
    // The loop walks the viewer's own list, so calls in the body must not add or remove entries.
    for (uint32_t w : v.field_welds) {
        v.select_object(w);
        v.set_welds_done(v.welds_to_mark(), true);
        (void)app::field_weld_key(v, w);
    }
    v.select_from_pick(true, 0, false, true);
    frames(v, 1.0);
    (void)v.toggle_isolate();
    check_sizes(v);

    // Markout and its toggles on the focused object, then on each member.
    (void)v.apply_markout();
    (void)v.markout_applied();
    // The cap of 64 objects bounds the time a large model can take.
    for (uint32_t o = 0; o < v.model().objects.size() && o < 64; ++o) {
        if (!v.model().objects[o].member) continue;
        v.select_object(o);
        (void)v.selection_is_member();
        (void)v.has_grid_dimension();
        (void)v.toggle_grid_dimension();
        (void)v.selection_has_top_hole();
        (void)v.toggle_top_hole_dimension();
        (void)v.has_top_hole_dimension();
    }
    v.cycle_grid_reference();
    (void)v.apply_markout();
    (void)v.toggle_clear_dimensions();
    (void)v.toggle_clear_dimensions();
    (void)v.remove_last_dimension();

    // Erection playback.
    v.reset_erection_complete();
    double now = 0;
    const ErectionCommand commands[] = {erection::Start{},
                                        erection::Back{},
                                        erection::Play{},
                                        erection::Pause{},
                                        erection::Next{},
                                        erection::End{},
                                        erection::GoToStage{18},
                                        erection::GoToStep{21},
                                        erection::PieceMode{true},
                                        erection::CurrentStageOnly{false},
                                        erection::HideOutOfScope{true},
                                        erection::Speed{8.4}};
    // Each tick comes half a second after its command; twelve commands leave now at 6.
    for (const ErectionCommand& command : commands) {
        v.erection_command(command, now);
        now += 0.5;
        (void)v.tick_erection(now);
        check_sizes(v);
    }
    v.erection_command(erection::Play{}, now);
    // now grows before each tick, so playback runs from 8 to 46 seconds.
    for (int i = 0; i < 20; ++i) (void)v.tick_erection(now += 2);
    v.set_erection_plan(3);
    frames(v, now);
    v.close_erection_view();
    check_sizes(v);

    // Navigation.
    v.toggle_projection();
    // Toggling between the two wheel calls covers both projections, once with a cursor point and
    // once without.
    v.wheel(app::Ndc{0.1f, -0.2f}, 120);
    v.toggle_projection();
    v.wheel(std::nullopt, -300);
    v.zoom_factor_at(0.2f, 0.1f, 1.5f);
    v.camera.orbit_about(v.orbit_pivot_at(0.3f, 0.3f), 0.4f, 0.2f);
    (void)v.pan_depth_at(-0.5f, 0.5f);
    v.start_approach(0, 0, 0);
    v.step_approach(0.1);
    v.step_approach(0.3);
    v.fly_step({1, 1, 0, 1, true, false}, 0.05f);
    frames(v, now);
    return 0;
}
