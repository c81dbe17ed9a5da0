/*
 * Lists a model's tags with a text filter and lets the user show or hide them. tags_filter runs
 * the pane once per frame: it takes the kept row order, matches it against the filter text, draws
 * the controls and the list, then applies a pressed row to the viewer's visibility filter. Tags
 * whose names differ only in case share one row and are switched together. The drawing helpers
 * report a change upwards, and tags_filter alone refreshes the viewer, once, at the end.
 */
#include "kivoro/app/screens/tags_pane.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "kivoro/app/uikit/controls.hpp"
#include "kivoro/app/uikit/fonts.hpp"
#include "kivoro/app/uikit/style.hpp"
#include "kivoro/app/uikit/ui.hpp"
#include "kivoro/core/base/unicode.hpp"

namespace kivoro::app {

// Builds one row per lower-cased name, then moves the rows shown in the scene to the front. Tags
// "Bolt", "Plate" and "bolt" give two rows: bolt with tags 0 and 2, and plate with tag 1.
std::vector<TagRow> tag_rows(const core::ModelTables& model, uint64_t scene) {
    std::vector<TagRow> rows;
    std::map<std::string, size_t> by_name;
    for (uint32_t t = 0; t < model.tags.size(); ++t) {
        std::string folded = core::unicode::to_lower(model.tags[t].name);
        // rows.size() is the index the new row will get when it is pushed below. If the name is
        // already there, the entry stays and leads to the earlier row.
        auto [it, fresh] = by_name.try_emplace(folded, rows.size());
        if (fresh) rows.push_back({{t}, std::move(folded)});
        else rows[it->second].tags.push_back(t);
    }
    const core::Scene* ref = nullptr;
    // A scene index past the end falls back to the last scene. With no scenes, ref stays null and
    // every row counts as shown.
    if (!model.scenes.empty()) ref = &model.scenes[std::min<uint64_t>(scene, model.scenes.size() - 1)];
    auto shown = [&](const TagRow& r) {
        // The first tag speaks for the whole row, here as in the drawing and the toggling.
        const uint32_t t = r.tags.front();
        return !ref || t >= ref->tag_shown.size() || ref->tag_shown[t] == 1;
    };
    // Stable, so both groups keep the order in which the names first occur in the model.
    std::stable_partition(rows.begin(), rows.end(), shown);
    return rows;
}

// The callers' counts are rows, so tags that share a name count once.
std::string tags_summary_text(bool filtered, size_t matches, size_t total) {
    if (!filtered) return format_count(total) + " tags \xE2\x80\xA2 Select to show or hide";
    return format_count(matches) + " of " + format_count(total) + " tags";
}

namespace {

bool tag_shown(const core::VisibilityFilter& f, uint32_t tag) {
    // A tag the list doesn't reach counts as shown, so an empty list hides nothing.
    return tag >= f.tag_shown.size() || f.tag_shown[tag] != 0;
}

void set_tag(core::VisibilityFilter& f, size_t tag_count, uint32_t tag, bool shown) {
    // Grown with ones, so that hiding one tag doesn't hide others that had no entry yet.
    if (f.tag_shown.size() < tag_count) f.tag_shown.resize(tag_count, 1);
    if (tag < f.tag_shown.size()) f.tag_shown[tag] = shown ? 1 : 0;
}

void eye_mark(ImDrawList* d, ImVec2 c, float s, bool shown, ImU32 color) {
    // The stroke grows more slowly than the eye: at scale 1.4 it is about 1.54 wide, not 1.82.
    const float w = 1.3f * std::sqrt(s);
    // Ellipse outline through a polyline (the painter has no ellipse in 1.86).
    constexpr int kSegments = 24;
    for (int i = 0; i < kSegments; ++i) {
        const float a = 6.28318531f * static_cast<float>(i) / kSegments;
        d->PathLineTo(ImVec2(c.x + 7.0f * s * std::cos(a), c.y + 4.2f * s * std::sin(a)));
    }
    // The loop leaves out the repeated end point, and the closed flag joins the last point to the
    // first.
    d->PathStroke(color, ImDrawFlags_Closed, w);
    if (shown) d->AddCircleFilled(c, 2.0f * s, color);
    else d->AddLine(ImVec2(c.x - 6 * s, c.y + 5 * s), ImVec2(c.x + 6 * s, c.y - 5 * s), color, w);
}

// The rows in their kept order, made again when the viewer shows another model.
const std::vector<TagRow>& tag_order_for_model(const Viewer& viewer, TagsPaneState& state) {
    // Compares ownership in both directions; neither before the other means the same model. The
    // weak reference holds on to its control block, so a new model can't pass for the old one by
    // reusing its address.
    if (state.tag_order && (state.order_model.owner_before(viewer.model_tables) ||
                            viewer.model_tables.owner_before(state.order_model) || state.order_model.expired()))
        state.tag_order.reset();
    if (!state.tag_order) {
        // The scene is read only when the order is made. Later toggles or a scene change leave the
        // rows where they are, so a row doesn't jump away when it is pressed.
        state.tag_order = tag_rows(viewer.model(), viewer.visibility_filter.scene);
        state.order_model = viewer.model_tables;
    }
    return *state.tag_order;
}

// Filter row: the field, then "×" at the right while there is a filter.
void draw_filter_row(TagsPaneState& state, bool touch, const std::string& summary) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float avail = ImGui::GetContentRegionAvail().x;
    // Room is set aside for the clear button only while there is text, otherwise the field takes
    // the full width.
    const float clear_w = state.tag_filter.empty() ? 0.0f : ImGui::GetFrameHeight() + style.ItemSpacing.x;
    ui::limited_field("##tag_filter", state.tag_filter, touch ? summary : "Filter tags",
                      std::max(avail - clear_w, 40.0f), kTagFilterLimit);
    if (!state.tag_filter.empty()) {
        ImGui::SameLine();
        if (ui::button("\xC3\x97##clear_tag_filter", ImVec2(ImGui::GetFrameHeight(), 0))) state.tag_filter.clear();
        ui::hover_text("Clear filter");
    }
}

// "Show all", "Default", "Hide all" and "Honor hidden objects"; returns whether the filter changed.
bool draw_filter_buttons(const core::ModelTables& model, core::VisibilityFilter& filter) {
    bool changed = false;
    const float bw = std::max((ImGui::GetContentRegionAvail().x - 2 * ImGui::GetStyle().ItemSpacing.x) / 3.0f, 1.0f);
    const float bh = std::max(ImGui::GetFrameHeight(), 24.0f);
    const size_t tag_count = model.tags.size();
    // This and "Hide all" write an entry for each tag but leave the scene and the hidden-objects
    // choice alone.
    if (ui::button("Show all", ImVec2(bw, bh))) {
        filter.tag_shown.assign(tag_count, 1);
        changed = true;
    }
    ImGui::SameLine();
    if (ui::button("Default", ImVec2(bw, bh))) {
        if (!model.scenes.empty()) {
            // The clamped index is also written back to the filter below, so that the scene named
            // there is the one whose tags were copied.
            const uint64_t s = std::min<uint64_t>(filter.scene, model.scenes.size() - 1);
            filter.tag_shown = model.scenes[s].tag_shown;
            filter.scene = s;
        } else {
            filter.tag_shown.assign(tag_count, 1);
        }
        filter.use_scene = true;
        changed = true;
    }
    ui::hover_text("Reset to the Kivoro scene's saved tags");
    ImGui::SameLine();
    if (ui::button("Hide all", ImVec2(bw, bh))) {
        filter.tag_shown.assign(tag_count, 0);
        changed = true;
    }
    bool honour = filter.use_scene;
    if (ui::checkbox("Honor hidden objects", honour)) {
        filter.use_scene = honour;
        changed = true;
    }
    return changed;
}

void draw_no_matching_tags(TagsPaneState& state) {
    ImGui::Dummy(ImVec2(0, 12));
    ui::label("No matching tags", 0, 15.0f, false, true);
    ui::text("Try another tag name or clear the filter.", true);
    ImGui::Dummy(ImVec2(0, 4));
    if (ui::button("Clear filter")) state.tag_filter.clear();
}

// How a tag row is laid out: the eye's scale, the name's size and the row's height.
struct TagRowLook {
    bool touch;
    float s, name_size, row_h;
};

// One tag row: an invisible button over the eye and the name; returns whether it was pressed.
bool draw_tag_row(const core::ModelTables& model, const core::VisibilityFilter& filter, const TagRow& row,
                  const TagRowLook& look, ImDrawList* d) {
    const uint32_t first = row.tags.front();
    const bool on = tag_shown(filter, first);
    const std::string& name = model.tags[first].name;
    const float row_h = look.row_h;
    // Each row's button is called "row"; the index of its first tag tells them apart, as no tag is
    // in two rows.
    ImGui::PushID(static_cast<int>(first));
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float w = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
    const bool pressed = ImGui::InvisibleButton("row", ImVec2(w, row_h));
    const std::string label = clip_text(name);
    if (ui::FrameRecord* r = ui::recorder()) {
        r->widgets.push_back({on ? "tag_shown" : "tag_hidden", label, label, {p.x, p.y, p.x + w, p.y + row_h}, true});
        r->texts.push_back(label);
    }
    if (ImGui::IsItemHovered())
        d->AddRectFilled(p, ImVec2(p.x + w, p.y + row_h), ImGui::GetColorU32(ImGuiCol_HeaderHovered), 4.0f);
    const ImU32 color = on ? ImGui::GetColorU32(ImGuiCol_Text) : ui::weak_color();
    const float cy = p.y + row_h * 0.5f;
    eye_mark(d, ImVec2(p.x + (look.touch ? 20.0f : 16.0f), cy), look.s, on, color);
    ImFont* font = font_for(look.name_size);
    const float th = font->FontSize * ImGui::GetIO().FontGlobalScale;  // points (the atlas is in pixels)
    // Cuts a long name at the row's edge.
    d->PushClipRect(p, ImVec2(p.x + w, p.y + row_h), true);
    d->AddText(font, th, ImVec2(p.x + (look.touch ? 44.0f : 34.0f), cy - th * 0.5f), color, label.data(),
               label.data() + label.size());
    d->PopClipRect();
    ImGui::PopID();
    return pressed;
}

// The list of the rows that match, in its own scrolling child; returns the index in `order` of a pressed row.
template <typename Matches>
std::optional<size_t> draw_tag_list(const core::ModelTables& model, const core::VisibilityFilter& filter,
                                    const std::vector<TagRow>& order, Matches matches, size_t match_count, bool touch) {
    TagRowLook look{touch, touch ? 1.4f : 1.0f, touch ? 16.0f : 13.0f, 0};
    {
        // The height must be measured with the row's own font in force. The scope ends before the
        // child is opened.
        FontScope f(look.name_size);
        look.row_h = std::max(ImGui::GetTextLineHeight() + 8.0f, ImGui::GetFrameHeight());
    }
    std::optional<size_t> flipped;
    if (ImGui::BeginChild("tags", ImVec2(0, 0), false)) {
        // Only the rows in view are laid out.
        std::vector<size_t> shown_rows;
        shown_rows.reserve(match_count);
        for (size_t i = 0; i < order.size(); ++i)
            if (matches(order[i])) shown_rows.push_back(i);
        ImGuiListClipper clipper;
        // The step must include the item spacing that ImGui adds after each row, or the scroll
        // position and the rows would drift apart.
        clipper.Begin(static_cast<int>(shown_rows.size()), look.row_h + ImGui::GetStyle().ItemSpacing.y);
        ImDrawList* d = ImGui::GetWindowDrawList();
        while (clipper.Step()) {
            for (int k = clipper.DisplayStart; k < clipper.DisplayEnd; ++k) {
                const size_t index = shown_rows[static_cast<size_t>(k)];
                // Returns the place in the full order; k counts matching rows only and would point
                // at another row under a filter.
                if (draw_tag_row(model, filter, order[index], look, d)) flipped = index;
            }
        }
    }
    // ImGui wants EndChild even when BeginChild returned false.
    ImGui::EndChild();
    return flipped;
}

}  // namespace

void tags_filter(Viewer& viewer, TagsPaneState& state, bool touch) {
    const core::ModelTables& model = viewer.model();
    const std::vector<TagRow>& order = tag_order_for_model(viewer, state);
    core::VisibilityFilter& filter = viewer.visibility_filter;

    // Folded like the row names, so case doesn't matter. A filter of blanks alone trims to nothing
    // and matches every row.
    const std::string wanted = core::unicode::to_lower(core::unicode::trim(state.tag_filter));
    auto matches = [&](const TagRow& r) { return wanted.empty() || r.folded.find(wanted) != std::string::npos; };
    const size_t match_count = static_cast<size_t>(std::count_if(order.begin(), order.end(), matches));
    const std::string summary = tags_summary_text(!wanted.empty(), match_count, order.size());
    if (!touch) ui::text(summary, true);

    // The wanted text is fixed above, so what is typed or cleared here takes effect on the list in
    // the next frame.
    draw_filter_row(state, touch, summary);
    bool changed = draw_filter_buttons(model, filter);
    ImGui::Separator();
    // A model without tags gets no message, since no filter is to blame there.
    if (!order.empty() && match_count == 0) draw_no_matching_tags(state);

    const std::optional<size_t> flipped = draw_tag_list(model, filter, order, matches, match_count, touch);
    if (flipped) {
        const TagRow& row = order[*flipped];
        // The new state is the opposite of the first tag's and goes to all tags of the row. If tag
        // 0 is shown and its namesake tag 2 is hidden, one press hides both.
        const bool now = !tag_shown(filter, row.tags.front());
        for (uint32_t t : row.tags) set_tag(filter, model.tags.size(), t, now);
        changed = true;
    }
    if (changed) {
        viewer.refresh_visibility();
        viewer.redraw = 1;
    }
}

}  // namespace kivoro::app
