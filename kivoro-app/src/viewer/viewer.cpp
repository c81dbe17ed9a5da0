#include "kivoro/app/viewer/viewer.hpp"

#include <algorithm>
#include <cmath>

#include "kivoro/core/base/unicode.hpp"
#include "kivoro/core/queries/grid.hpp"
#include "vec.hpp"

namespace kivoro::app {

using namespace vec;

namespace {

// Half the box diagonal (at least 1) and the box centre; radius 1 about the
// origin for an empty box or one whose corners or size are not finite.
std::pair<float, Vec3> model_sphere(const core::Aabb& box) {
    if (box.is_empty() || !finite(box.min) || !finite(box.max)) return {1.0f, Vec3{0, 0, 0}};
    const float radius = length(sub(box.max, box.min)) / 2;
    const Vec3 centre = mul(add(box.min, box.max), 0.5f);
    if (!std::isfinite(radius) || !finite(centre)) return {1.0f, Vec3{0, 0, 0}};
    return {std::max(radius, 1.0f), centre};
}

}  // namespace

bool is_field_weld_tag_name(std::string_view name) {
    std::u32string kept;
    for (size_t pos = 0; pos < name.size();) {
        const char32_t cp = core::unicode::next_code_point(name, pos);
        const bool ascii = (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9');
        if (ascii || (cp >= 170 && core::unicode::is_alphanumeric(cp))) kept.push_back(cp);
    }
    return core::unicode::to_lower(core::unicode::to_utf8(kept)).find("fieldweldlocations") != std::string::npos;
}

Viewer Viewer::create(core::ModelTables tables) {
    return create(std::make_shared<const core::ModelTables>(std::move(tables)));
}

Viewer Viewer::create(std::shared_ptr<const core::ModelTables> tables) {
    Viewer v;
    v.model_tables = std::move(tables);
    const core::ModelTables& m = *v.model_tables;
    const uint64_t scene = v.start_scene();
    v.visibility_filter.scene = scene;
    v.visibility_filter.use_scene = scene < m.scenes.size();
    if (scene < m.scenes.size()) v.visibility_filter.tag_shown = m.scenes[scene].tag_shown;
    std::tie(v.model_radius, v.model_centre) = model_sphere(m.bounds);
    v.part_bvh = core::build_part_bvh(m);
    v.grids = core::list_grids(m);

    // Home framing; the scene camera (or the same default) follows below.
    v.camera.target = v.model_centre;
    v.camera.eye = add(v.model_centre, mul(kHomeDirection, v.model_radius / 0.3007058f * 1.05f));
    v.camera.up = {0, 0, 1};
    v.camera.fov_y = kDefaultFovY;
    v.camera.ortho_height = 2.2f * v.model_radius;
    v.camera.perspective = true;

    // Field welds: the outermost object of each run of qualifying tag names.
    std::vector<uint8_t> qualifies(m.objects.size(), 0);
    for (size_t i = 0; i < m.objects.size(); ++i) {
        const auto& o = m.objects[i];
        if (o.info && is_field_weld_tag_name(o.info->tag_name)) qualifies[i] = 1;
    }
    for (size_t i = 0; i < m.objects.size(); ++i) {
        if (!qualifies[i]) continue;
        bool inside = false;
        for (auto p = m.objects[i].parent; p && !inside; p = m.objects[*p].parent) inside = qualifies[*p] != 0;
        if (!inside) v.field_welds.push_back(static_cast<uint32_t>(i));
    }

    v.refresh_visibility();
    v.apply_scene_camera();
    return v;
}

uint64_t Viewer::start_scene() const {
    const auto& m = model();
    if (m.scenes.empty()) return 0;
    return std::min<uint64_t>(m.start_scene.value_or(0), m.scenes.size() - 1);
}

std::optional<uint32_t> Viewer::focused_object() const {
    if (focused < selection.size()) return selection[focused];
    return std::nullopt;
}

void Viewer::go_home() {
    const auto& m = model();
    const uint64_t scene = start_scene();
    isolated.reset();
    visibility_filter = {};
    visibility_filter.scene = scene;
    visibility_filter.use_scene = scene < m.scenes.size();
    if (scene < m.scenes.size()) visibility_filter.tag_shown = m.scenes[scene].tag_shown;
    refresh_visibility();
    apply_scene_camera();
    selection.clear();
    focused = 0;
    redraw = 1;
}

void Viewer::refresh_visibility() {
    const auto& m = model();
    core::VisibilityFilter filter = visibility_filter;
    if (filter.scene >= m.scenes.size()) filter.use_scene = false;
    object_visible = core::object_visibility(m, filter);
    if (!field_welds_shown) {
        std::vector<uint32_t> subtree;
        for (uint32_t w : field_welds) {
            subtree.clear();
            core::collect_subtree(m, w, subtree);
            for (uint32_t o : subtree) object_visible[o] = 0;
        }
    }
    if (erection.phase != ErectionPhase::Off) {
        const auto& plans = init_erection_plans();
        const auto& plan = plans[std::min(erection_plan, plans.size() - 1)];
        core::ErectionView view{erection.step, static_cast<uint8_t>(erection.current_stage_only),
                                static_cast<uint8_t>(erection.hide_out_of_scope)};
        core::apply_erection_step(plan, view, object_visible);
    }
    if (isolated && *isolated < m.objects.size()) {
        std::vector<uint32_t> subtree;
        core::collect_subtree(m, *isolated, subtree);
        std::vector<uint8_t> mask(m.objects.size(), 0);
        for (uint32_t o : subtree) mask[o] = 1;
        for (size_t i = 0; i < mask.size(); ++i) object_visible[i] &= mask[i];
    }
    dimension_visible = core::dimension_visibility(m, object_visible, filter);
    draw_lists_dirty = 1;
    if (auto f = focused_object(); f && (*f >= object_visible.size() || object_visible[*f] != 1)) {
        selection.clear();
        focused = 0;
        redraw = 1;
    }
    // Ctrl-selected welds stay selected while hidden (the highlight of a hidden one is not drawn).
}

void Viewer::load_annotations(const ModelAnnotations& stored) {
    dimensions.clear();
    comments.clear();
    for (const auto& d : stored.dimensions) dimensions.push_back(dimension_from_stored(d));
    for (const auto& c : stored.comments) comments.push_back(comment_from_stored(c));
    selected_dimension.reset();
    selected_comment.reset();
}

ModelAnnotations Viewer::annotations_to_store() const {
    ModelAnnotations out;
    for (const auto& d : dimensions) out.dimensions.push_back(dimension_to_stored(d));
    for (const auto& c : comments) out.comments.push_back(comment_to_stored(c));
    return out;
}

}  // namespace kivoro::app
