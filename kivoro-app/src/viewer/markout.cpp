// Markout, the focused member's grid and top-hole dimensions, clearing and
// bringing back all dimensions, and the "Measure along" reference.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <unordered_map>

#include "kivoro/app/viewer/viewer.hpp"
#include "kivoro/core/queries/measure.hpp"
#include "vec.hpp"

namespace kivoro::app {

using namespace vec;

namespace {

constexpr std::string_view kMarkoutPrefix = "markout:";

// Only the id tells Markout's dimensions from the others, so whatever carries this prefix is
// counted and removed by apply_markout.
bool is_markout_id(const std::string& id) { return id.starts_with(kMarkoutPrefix); }

std::string count_text(size_t n, const char* singular, const char* plural) {
    return std::to_string(n) + " " + (n == 1 ? singular : plural);
}

// Runs from the reference origin to the member's anchor. The key becomes the id, by which later
// calls find, compare and remove the dimension.
Dimension from_markout(const core::MarkoutDimension& md) {
    Dimension d;
    d.id = md.key;
    d.start = d.anchor_start = md.origin;
    d.end = d.anchor_end = md.anchor;
    d.offset_dir = {0, 0, 1};
    d.frame = {md.x_axis, md.y_axis, md.z_axis};
    return d;
}

Dimension from_top_hole(const core::TopHoleMark& mark) {
    Dimension d;
    d.id = mark.key;
    d.start = d.anchor_start = mark.base;
    d.end = d.anchor_end = mark.hole;
    d.offset_dir = {0, 0, 1};
    d.frame = kIdentityFrame;
    // A marker component is not a hole, so its end keeps the default snap kind.
    if (!mark.marker) d.end_kind = core::SnapKind::Center;
    return d;
}

// The geometry must match as well as the id. A dimension measured from another reference therefore
// counts as absent, and the toggles replace it instead of removing it.
bool has_id_with_geometry(const std::vector<Dimension>& dims, const std::string& id, const Vec3& start, const Vec3& end,
                          const Frame3& frame) {
    return std::any_of(dims.begin(), dims.end(),
                       [&](const Dimension& d) { return d.id == id && same_dimension_geometry(d, start, end, frame); });
}

void remove_id(std::vector<Dimension>& dims, const std::string& id) {
    std::erase_if(dims, [&](const Dimension& d) { return d.id == id; });
}

// A grid takes precedence over a compass when both are given.
std::string reference_words(std::optional<uint32_t> grid, std::optional<uint32_t> compass) {
    return grid ? "the grid" : compass ? "the compass" : "the SketchUp origin";
}

const core::GridEntry* grid_by_object(const std::vector<core::GridEntry>& grids, uint32_t object) {
    for (const auto& g : grids)
        if (g.object == object) return &g;
    return nullptr;
}

}  // namespace

// Describes how a grid's axes differ from the model's, as a suffix for a toast, or gives an empty
// string when the difference is too small to mention.
std::string orientation_note(const core::GridFrame& f) {
    const Frame3 axes{f.x, f.y, f.z};
    bool same = true;
    for (int a = 0; a < 3; ++a)
        if (!(distance(axes[a], kIdentityFrame[a]) <= 1e-4f)) same = false;
    if (same) return "";
    // The angle of the x axis in plan, in degrees and without its sign: an x axis of (0.866, 0.5)
    // gives 30, and so does (0.866, -0.5).
    const double turn = std::fabs(std::atan2(double(f.x[1]), double(f.x[0]))) * 57.29578;
    const float tilt = distance(f.z, Vec3{0, 0, 1});
    // A turn this small would print as 0.0, so it is left out.
    if (turn < 0.05 && tilt < 1e-4f) return "";
    // Tilt goes first, because a turn in plan alone would not describe a tilted frame.
    if (tilt > 0.001f) return " (tilted from the model's axes)";
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", turn);
    std::string number = text;
    // Whole degrees lose the decimal: 90.0 becomes 90, while 22.5 stays.
    if (number.ends_with(".0")) number.resize(number.size() - 2);
    return " (turned " + number + "\xC2\xB0 from the model)";
}

// Names at most four members and gives the reason for the first only. Six failures read as four
// names, "and 2 more", then the first name again with its reason.
std::string skipped_list_text(const std::vector<core::MarkoutFailure>& failures) {
    if (failures.empty()) return "";
    std::string names;
    for (size_t i = 0; i < failures.size() && i < 4; ++i) names += (i ? ", " : "") + failures[i].name;
    std::string more = failures.size() >= 5 ? " and " + std::to_string(failures.size() - 4) + " more" : "";
    return names + more + " \xE2\x80\x94 " + failures[0].name + ": " + failures[0].reason;
}

// Null when nothing is pinned or the pinned object is not among the grids; callers treat both as
// no pin. The pointer refers into grids, so it must not be kept across a change to that list.
const core::GridEntry* Viewer::pinned_grid_entry() const {
    return pinned_grid ? grid_by_object(grids, *pinned_grid) : nullptr;
}

// Collects what members can be measured from. The compass search is cached, and an empty result is
// cached too, so a model without a compass is searched once.
core::MarkoutRefs Viewer::markout_refs() const {
    core::MarkoutRefs refs;
    std::optional<std::vector<core::CompassMark>> held;
    {
        std::lock_guard lock(caches->mutex);
        held = caches->compass;
    }
    if (!held) {
        // The search runs without the lock; if another thread stored its result meanwhile, that
        // one is kept and used.
        auto found = core::find_compass(model());
        std::lock_guard lock(caches->mutex);
        if (!caches->compass) caches->compass = std::move(found);
        held = caches->compass;
    }
    refs.compasses = std::move(*held);
    refs.grids = grids;
    // A pin that matches no grid is not passed on.
    if (pinned_grid_entry()) refs.pinned_grid = pinned_grid;
    return refs;
}

// The cache holds one result together with the pin it was computed for, so changing the pin
// recomputes and going back recomputes again. A pin without a grid counts as no pin, as in
// markout_refs.
std::shared_ptr<const core::MarkoutResult> Viewer::markout_result() const {
    const std::optional<uint32_t> choice = pinned_grid_entry() ? pinned_grid : std::nullopt;
    {
        std::lock_guard lock(caches->mutex);
        if (caches->markout && caches->markout->first == choice) return caches->markout->second;
    }
    // markout_refs takes the same mutex, so this has to be computed before the lock below.
    auto result = std::make_shared<const core::MarkoutResult>(core::run_markout(model(), markout_refs()));
    std::lock_guard lock(caches->mutex);
    caches->markout = std::make_pair(choice, result);
    return result;
}

// True when every dimension of the current result is present with its geometry. After the pinned
// grid changes, old dimensions that no longer fit make this false, and apply_markout then replaces
// them instead of removing them.
bool Viewer::markout_applied() const {
    // Checked first so that a model with no Markout dimensions does not cause a Markout run.
    if (std::none_of(dimensions.begin(), dimensions.end(), [](const Dimension& d) { return is_markout_id(d.id); }))
        return false;
    const auto result = markout_result();
    if (result->dimensions.empty()) return false;
    // Fast path: Markout's dimensions in the result's order and nothing else
    // with its prefix; then every key is present once, with its geometry.
    size_t at = 0;
    bool in_order = true;
    for (const auto& d : dimensions) {
        if (!is_markout_id(d.id)) continue;
        if (at >= result->dimensions.size() || d.id != result->dimensions[at].key) {
            in_order = false;
            break;
        }
        const auto& md = result->dimensions[at++];
        if (!same_dimension_geometry(d, md.origin, md.anchor, {md.x_axis, md.y_axis, md.z_axis})) {
            in_order = false;  // a later duplicate may still hold the geometry
            break;
        }
    }
    // The count matters: a list that matches in order but ends early still lacks dimensions.
    if (in_order && at == result->dimensions.size()) return true;
    // The keys and pointers refer into dimensions, which must not change while this map is in use.
    std::unordered_map<std::string_view, const Dimension*> by_id;
    by_id.reserve(dimensions.size());
    for (const auto& d : dimensions) by_id[d.id] = &d;  // a later one with the same id wins
    // Only missing or differing entries fail here; an extra dimension with the prefix does not.
    for (const auto& md : result->dimensions) {
        const auto found = by_id.find(md.key);
        if (found == by_id.end() ||
            !same_dimension_geometry(*found->second, md.origin, md.anchor, {md.x_axis, md.y_axis, md.z_axis}))
            return false;
    }
    return true;
}

// A toggle: removes Markout when it is fully applied, otherwise puts the whole current result in
// place, even if part of it was there before.
Toast Viewer::apply_markout() {
    if (markout_applied()) {
        const auto before = dimensions.size();
        std::erase_if(dimensions, [](const Dimension& d) { return is_markout_id(d.id); });
        selected_dimension.reset();
        annotations_dirty = true;
        return {"Markout removed (" + std::to_string(before - dimensions.size()) +
                    " dimensions). The dimensions you placed are untouched.",
                3, false};
    }
    const auto result = markout_result();
    const bool no_reference = result->grids.empty() && result->compasses.empty();
    // Returns before anything is erased, so a run without results leaves the existing dimensions
    // in place.
    if (result->dimensions.empty()) {
        const std::string text = result->failures.empty() ? "This model has no Gravlok beams or columns to dimension."
                                                          : "Markout could not read any beam or column (" +
                                                                skipped_list_text(result->failures) + ").";
        return {text, 6, true};
    }
    // Clears partial or outdated Markout dimensions first, or the ones added below would duplicate
    // them.
    std::erase_if(dimensions, [](const Dimension& d) { return is_markout_id(d.id); });
    size_t beams = 0, sloped = 0, columns = 0;
    std::set<uint32_t> grid_objects, compass_objects;
    for (const auto& md : result->dimensions) {
        dimensions.push_back(from_markout(md));
        if (md.kind == core::MemberKind::Beam) {
            ++beams;
            if (!md.level_ends) ++sloped;
        } else {
            ++columns;
        }
        // Sets count distinct references: ten beams measured from the same grid read as "from 1
        // grid".
        if (md.grid_object) grid_objects.insert(*md.grid_object);
        if (md.compass_object) compass_objects.insert(*md.compass_object);
    }
    selected_dimension.reset();
    dimensions_shown = true;
    annotations_dirty = true;
    std::string beams_text = count_text(beams, "beam", "beams");
    if (sloped) beams_text += " (" + std::to_string(sloped) + " sloped)";
    // Names one kind of source only. If any member used a grid, the grids are counted and
    // compasses go unmentioned.
    const std::string source = !grid_objects.empty() ? "from " + count_text(grid_objects.size(), "grid", "grids")
                               : !compass_objects.empty()
                                   ? "from " + count_text(compass_objects.size(), "compass", "compasses")
                                   : "from the SketchUp origin";
    std::string text = "Markout: " + beams_text + " and " + count_text(columns, "column", "columns") + ", " + source +
                       ".";
    if (const auto* grid = pinned_grid_entry())
        text += "\nAll measured from " + grid->name + orientation_note(grid->frame) + ".";
    if (no_reference) text += "\nThis model has no grid or compass, so every dimension is from the SketchUp origin.";
    if (!result->failures.empty()) text += "\nSkipped: " + skipped_list_text(result->failures);
    // Longer texts stay longer: 4 seconds, plus 3 for the missing reference and 3 for skipped
    // members, so at most 10.
    const float seconds = 4.0f + (no_reference ? 3.0f : 0.0f) + (result->failures.empty() ? 0.0f : 3.0f);
    return {text, seconds, false};
}

// Guards the unchecked dereferences of focused_object and member_kind in the grid dimension
// methods below.
bool Viewer::selection_is_member() const {
    const auto f = focused_object();
    return f && model().objects[*f].member && core::member_kind(model(), *f).has_value();
}

// Recomputes the member's dimension against the current references and looks for exactly that one.
bool Viewer::has_grid_dimension() const {
    if (!selection_is_member()) return false;
    const uint32_t object = *focused_object();
    const auto kind = *core::member_kind(model(), object);
    const auto analysed = core::analyse_member(model(), markout_refs(), object, kind);
    if (const auto* md = std::get_if<core::MarkoutDimension>(&analysed))
        return has_id_with_geometry(dimensions, md->key, md->origin, md->anchor, {md->x_axis, md->y_axis, md->z_axis});
    // When the member cannot be analysed there is no geometry to compare, so the id alone decides.
    // A dimension placed earlier can then still be removed.
    const std::string key = core::markout_key(model(), object, kind);
    return std::any_of(dimensions.begin(), dimensions.end(), [&](const Dimension& d) { return d.id == key; });
}

// Removes the dimension if it is present and current, otherwise adds it. Removal comes before the
// analysis, so a member that now fails can still lose its old dimension.
Toast Viewer::toggle_grid_dimension() {
    const Toast refuse{"Select a beam or a column to dimension it to the grid.", 4, true};
    if (!selection_is_member()) return refuse;
    const uint32_t object = *focused_object();
    const auto kind = *core::member_kind(model(), object);
    const std::string name = core::object_label(model(), object);
    if (has_grid_dimension()) {
        remove_id(dimensions, core::markout_key(model(), object, kind));
        selected_dimension.reset();
        annotations_dirty = true;
        return {"Removed the grid dimension for " + name + ".", 3, false};
    }
    const auto analysed = core::analyse_member(model(), markout_refs(), object, kind);
    if (const auto* failure = std::get_if<core::MarkoutFailure>(&analysed))
        return {failure->name + " could not be dimensioned: " + failure->reason + ".", 7, true};
    const auto& md = std::get<core::MarkoutDimension>(analysed);
    // A dimension with this key but other geometry may still be there, for instance from before
    // the pin changed; it is replaced.
    remove_id(dimensions, md.key);
    dimensions.push_back(from_markout(md));
    selected_dimension.reset();
    dimensions_shown = true;
    annotations_dirty = true;
    // A level beam is measured at the end nearest the reference, a sloped one at its lower end,
    // and a column at its bottom.
    const std::string anchor = md.kind == core::MemberKind::Column ? "bottom centre"
                               : md.level_ends                     ? "top centre of the end nearest " +
                                                     reference_words(md.grid_object, md.compass_object)
                                               : "top centre of the lower end";
    std::string text = name + " dimensioned to the grid: " + anchor + ".";
    float seconds = 3;
    if (md.grid_object) {
        if (const auto* grid = grid_by_object(grids, *md.grid_object))
            text += "\nMeasured from " + grid->name + orientation_note(grid->frame) + ".";
    } else if (!md.compass_object) {
        text += "\nThis model has no grid or compass, so it is from the SketchUp origin.";
        seconds = 7;
    }
    return {text, seconds, false};
}

// Null for an index outside the model or a member without a hole. Results are cached per object
// and pin, since the pin can change the base point.
std::shared_ptr<const core::TopHoleMark> Viewer::reference_hole(uint32_t object) const {
    if (object >= model().objects.size()) return nullptr;
    const std::optional<uint32_t> choice = pinned_grid_entry() ? pinned_grid : std::nullopt;
    const auto key = std::make_pair(object, choice);
    {
        std::lock_guard lock(caches->mutex);
        if (auto at = caches->top_holes.find(key); at != caches->top_holes.end()) return at->second;
    }
    auto found = core::find_reference_hole(model(), markout_refs(), object);
    std::shared_ptr<const core::TopHoleMark> mark = found ? std::make_shared<const core::TopHoleMark>(*found) : nullptr;
    std::lock_guard lock(caches->mutex);
    // Null is stored as well, so an object without a hole is not searched again.
    caches->top_holes[key] = mark;
    return mark;
}

bool Viewer::selection_has_top_hole() const {
    const auto f = focused_object();
    return f && reference_hole(*f) != nullptr;
}

bool Viewer::has_top_hole_dimension() const {
    const auto f = focused_object();
    if (!f) return false;
    const auto mark = reference_hole(*f);
    // The identity frame must match the one from_top_hole sets, or the dimension would never be
    // found.
    return mark && has_id_with_geometry(dimensions, mark->key, mark->base, mark->hole, kIdentityFrame);
}

Toast Viewer::toggle_top_hole_dimension() {
    const auto f = focused_object();
    const auto mark = f ? reference_hole(*f) : nullptr;
    if (!mark) return {"Select a beam or a column that has a hole to dimension it to its top hole.", 4, true};
    if (has_top_hole_dimension()) {
        remove_id(dimensions, mark->key);
        selected_dimension.reset();
        annotations_dirty = true;
        return {"Removed the top-hole dimension for " + mark->name + ".", 3, false};
    }
    // Drops a dimension with the same key measured from another base before the new one is added.
    remove_id(dimensions, mark->key);
    dimensions.push_back(from_top_hole(*mark));
    selected_dimension.reset();
    dimensions_shown = true;
    annotations_dirty = true;
    const float dz = mark->hole[2] - mark->base[2];
    // Only the height difference is reported, converted from metres to inches: a dz of -0.6096
    // becomes 24 inches "below". A dz of zero reads as "above".
    std::string text = mark->name + ": the top hole is " + core::feet_inches(std::fabs(double(dz)) / 0.0254) + " " +
                       (dz >= 0 ? "above" : "below") + " " + reference_words(mark->grid_object, mark->compass_object) +
                       ".";
    if (mark->marker) text += "\nMeasured to the component named top hole.";
    else if (mark->holes > 1) text += "\nThe highest of its " + std::to_string(mark->holes) + " holes.";
    const bool origin = !mark->grid_object && !mark->compass_object;
    return {text, origin || mark->marker || mark->holes > 1 ? 5.0f : 3.0f, false};
}

// Swaps between clearing and restoring. Existing dimensions go first: if new ones were placed
// after a clear, the next press clears those, and they replace the set held for restoring.
Toast Viewer::toggle_clear_dimensions() {
    auto count = [](size_t n) { return std::to_string(n) + " dimension" + (n == 1 ? "" : "s"); };
    if (!dimensions.empty()) {
        const size_t n = dimensions.size();
        cleared_dimensions = std::move(dimensions);
        // A moved-from vector is only guaranteed to be valid, not empty, so it is cleared
        // explicitly; the same holds for cleared_dimensions below.
        dimensions.clear();
        pending_point.reset();
        axis_lock.reset();
        selected_dimension.reset();
        annotations_dirty = true;
        return {"Removed " + count(n) + ". Press again to bring them back.", 3, false};
    }
    if (!cleared_dimensions.empty()) {
        const size_t n = cleared_dimensions.size();
        dimensions = std::move(cleared_dimensions);
        cleared_dimensions.clear();
        dimensions_shown = true;
        annotations_dirty = true;
        return {"Brought back the " + count(n) + " you cleared.", 3, false};
    }
    // A pending point is dropped even when there is nothing to clear or restore.
    pending_point.reset();
    return {"There are no dimensions on the model.", 3, false};
}

// Steps through no pin, each grid in list order, and back to no pin: with grids A and B, the order
// is none, A, B, none.
void Viewer::cycle_grid_reference() {
    if (grids.empty()) {
        pinned_grid.reset();
        return;
    }
    if (!pinned_grid) {
        pinned_grid = grids.front().object;
        return;
    }
    for (size_t i = 0; i < grids.size(); ++i)
        if (grids[i].object == *pinned_grid) {
            if (i + 1 < grids.size()) pinned_grid = grids[i + 1].object;
            else pinned_grid.reset();
            return;
        }
    // The pinned object is not among the grids, so the cycle starts over at the first.
    pinned_grid = grids.front().object;
}

}  // namespace kivoro::app
