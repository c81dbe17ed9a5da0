/*
 * Draws the searchable list of a model's parts, plates and packages. Each call of model_outliner
 * runs one pipeline: lists for the current model, pointers to the rows that match the query, a
 * flat list of display rows, and the visible slice of it. OutlinerState caches each stage with a
 * key, so a stage is redone only when its input changed. Matches and display rows point into the
 * lists, so whoever replaces the lists must invalidate both. Clicks on rows are collected while
 * drawing and applied at the very end.
 */
#include "kivoro/app/screens/outliner.hpp"

#include <imgui.h>

#include <algorithm>

#include "kivoro/app/uikit/controls.hpp"
#include "kivoro/app/uikit/style.hpp"
#include "kivoro/app/uikit/ui.hpp"
#include "kivoro/core/base/unicode.hpp"
#include "kivoro/core/model/visibility.hpp"

namespace kivoro::app {

// With a limit of 500, 500 matches read "500 matching entries", and only from 501 on is "First 500
// shown" added. Without a search the matches are ignored and the totals are given, such as "1 part
// • 2 plates".
std::string outliner_count_text(bool searching, size_t matches, size_t limit, size_t parts, size_t plates) {
    if (searching && matches > limit)
        return format_count(matches) + " matching entries \xE2\x80\xA2 First " + format_count(limit) + " shown";
    if (searching) return format_count(matches) + (matches == 1 ? " matching entry" : " matching entries");
    return format_count(parts) + (parts == 1 ? " part" : " parts") + " \xE2\x80\xA2 " + format_count(plates) +
           (plates == 1 ? " plate" : " plates");
}

namespace {

using RowKind = OutlinerDisplayRow::Kind;
using DisplayRow = OutlinerDisplayRow;

constexpr const char* kSectionNames[3] = {"Parts", "Plates", "Packages"};

bool same_model(const std::weak_ptr<const core::ModelTables>& held,
                const std::shared_ptr<const core::ModelTables>& now) {
    // Compares ownership, not addresses, so a new model placed where a freed one stood is not
    // mistaken for it. An expired or empty handle matches nothing, not even null.
    return !held.expired() && !held.owner_before(now) && !now.owner_before(held);
}

void triangle(ImDrawList* d, ImVec2 row_min, float row_h, bool open) {
    // The shape is centred 11 from the row's left edge, in the room that the leading spaces of the
    // section and group texts leave free.
    const float x = row_min.x + 11.0f, y = row_min.y + row_h * 0.5f;
    const ImU32 c = ImGui::GetColorU32(ImGuiCol_Text);
    if (open) d->AddTriangleFilled(ImVec2(x - 4, y - 2), ImVec2(x + 4, y - 2), ImVec2(x, y + 2.8f), c);
    else d->AddTriangleFilled(ImVec2(x - 2, y - 4), ImVec2(x - 2, y + 4), ImVec2(x + 2.8f, y), c);
}

}  // namespace

void adopt_outliner_lists(OutlinerState& state, OutlinerLists lists, std::shared_ptr<const core::ModelTables> model) {
    // New lists for the same model keep the groups the user had opened; those of another model
    // would be meaningless here.
    if (state.lists && !same_model(state.lists_model, model)) state.open_groups.clear();
    state.lists = std::move(lists);
    state.lists_model = std::move(model);
    // The old matches still point into the replaced lists. Clearing this key makes match_sections
    // refill them, and they must not be read before that.
    state.matched_query.reset();
    state.rows_built_for.reset();
    state.rows.clear();
}

namespace {

// Drops lists made for a model the viewer no longer shows, then builds them for the current one.
void refresh_lists_for_model(Viewer& viewer, OutlinerState& state) {
    if (state.lists && !same_model(state.lists_model, viewer.model_tables)) {
        state.lists.reset();
        state.open_groups.clear();
    }
    // Builds only when nothing is held, not on each frame. Afterwards the lists are present, which
    // model_outliner relies on when it dereferences them.
    if (!state.lists) adopt_outliner_lists(state, outliner_members(viewer.model()), viewer.model_tables);
}

// The search field, its clear button and (on desktop) "Zoom to selection"; returns whether anything is selected.
bool draw_search_row(Viewer& viewer, OutlinerState& state, bool touch) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const float avail = ImGui::GetContentRegionAvail().x;
    // The clear button takes room beside the field only while there is text to clear.
    const float clear_w = state.search.empty() ? 0.0f : ImGui::GetFrameHeight() + style.ItemSpacing.x;
    const bool focus = state.focus_search;
    // The focus request is used up at once; left set, it would pull the keyboard back to the field
    // on each frame.
    state.focus_search = false;
    // Padding that brings the field to 48 high for a finger: with a font size of 16 it is 16 above
    // and below.
    if (touch)
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                            ImVec2(style.FramePadding.x, (48.0f - ImGui::GetFontSize()) * 0.5f));
    ui::limited_field("##outliner_search", state.search, "Search model...", std::max(avail - clear_w, 40.0f), 0, focus);
    if (touch) ImGui::PopStyleVar();
    if (!state.search.empty()) {
        ImGui::SameLine();
        if (ui::button("\xC3\x97##clear_outliner_search", ImVec2(ImGui::GetFrameHeight(), 0))) state.search.clear();
        ui::hover_text("Clear search");
    }
    const bool has_selection = viewer.focused_object() || viewer.selected_dimension || viewer.selected_comment;
    // On touch this button appears in the summary row instead, in place of the count.
    if (!touch && has_selection &&
        ui::button("Zoom to selection", ImVec2(-FLT_MIN, std::max(ImGui::GetFrameHeight(), 26.0f))))
        viewer.zoom_to_selection();
    return has_selection;
}

// The pause: the typed text applies 0.12 s after its last change, an empty one at once.
void apply_search_pause(OutlinerState& state, double now, OutlinerRequests& out) {
    // Each edit restarts the wait, so the list is not filtered again for each letter of a quickly
    // typed word.
    if (state.search != state.last_text) {
        state.last_text = state.search;
        state.changed_at = now;
    }
    if (core::unicode::trim_view(state.search).empty() || now - state.changed_at >= kOutlinerPause) {
        state.query = state.search;
    } else if (state.query != state.search) {
        // Asks for another frame, since without new input none might come to apply the text. For a
        // change at 10.00 seen at 10.05 it asks for 0.08 s: the 0.07 left and 0.01 more, so that
        // frame falls after the pause and not just short of it.
        out.repaint_after = kOutlinerPause - (now - state.changed_at) + 0.01;
    }
}

// Matching, kept per applied query.
void match_sections(OutlinerState& state, const OutlinerLists& lists, const std::string& active) {
    if (state.matched_query && *state.matched_query == active) return;
    // Only the query is lowered here, so search_text has to be in lower case already for a match
    // to be found.
    const std::string wanted = core::unicode::to_lower(active);
    const std::vector<OutlinerRow>* sections[3] = {&lists.members, &lists.plates, &lists.packages};
    for (int s = 0; s < 3; ++s) {
        auto& m = state.matches[static_cast<size_t>(s)];
        m.clear();
        // An empty query matches each row, so the section counts and the rows come from the same
        // place with or without a search. The pointers hold only as long as the lists do.
        for (const OutlinerRow& r : *sections[s])
            if (wanted.empty() || r.search_text.find(wanted) != std::string::npos) m.push_back(&r);
    }
    state.matched_query = active;
    // The display rows were made from the old matches and may not be reused.
    state.rows_built_for.reset();
}

// Summary row: the count (or touch's "Zoom to selection") with "Refresh" at the right; returns whether
// "Refresh" was pressed.
bool draw_summary_row(Viewer& viewer, const OutlinerLists& lists, bool touch, bool has_selection, bool searching,
                      size_t total) {
    // Handed back as a flag because the lists are still needed for the rest of this frame.
    bool refresh = false;
    const float refresh_w = 96.0f, refresh_h = touch ? 48.0f : 24.0f;
    const float row_w = ImGui::GetContentRegionAvail().x;
    const float start_x = ImGui::GetCursorPosX();
    if (touch && has_selection) {
        if (ui::button("Zoom to selection", ImVec2(std::max(row_w - refresh_w - 6.0f, 1.0f), 48.0f)))
            viewer.zoom_to_selection();
    } else {
        // Cut with "…" where the panel leaves too little room beside "Refresh".
        ImGui::AlignTextToFramePadding();
        const float room = row_w - refresh_w - ImGui::GetStyle().ItemSpacing.x;
        ui::text(truncate_to_width(outliner_count_text(searching, total, kOutlinerRowLimit, lists.members.size(),
                                                       lists.plates.size()),
                                   room),
                 true);
    }
    // Placed from the row's start and not after the text, so the button stays at the right edge
    // whatever the count's length. A row 300 wide starting at 8 puts it at 212.
    ImGui::SameLine(start_x + std::max(row_w - refresh_w, 0.0f));
    if (ui::button("Refresh", ImVec2(refresh_w, refresh_h))) refresh = true;
    ImGui::Separator();
    return refresh;
}

// What the panel says when nothing matches or the model has no parts.
void draw_empty_notice(OutlinerState& state, bool searching) {
    ImGui::Dummy(ImVec2(0, 12));
    if (searching) {
        ui::label("No matching entries", 0, 15.0f, false, true);
        ImGui::PushTextWrapPos(0.0f);
        ui::text("Try a different part, plate, or package name, or clear the current search.", true);
        ImGui::PopTextWrapPos();
        ImGui::Dummy(ImVec2(0, 4));
        // The query for this frame is already fixed, so the full list returns on the next call.
        if (ui::button("Clear search")) state.search.clear();
    } else {
        ui::label("No parts or plates", 0, 15.0f, false, true);
        ImGui::PushTextWrapPos(0.0f);
        ui::text("This model does not contain any available parts or plates.", true);
        ImGui::PopTextWrapPos();
    }
}

// Appends the plates section's rows: loose plates as items, shared ones as groups with their members.
// `room` says whether a search may still show another item; `items` counts those shown.
template <typename Room>
void append_package_rows(std::vector<DisplayRow>& rows, const OutlinerState& state, const OutlinerLists& lists,
                         uint8_t s, bool searching, size_t& items, Room room) {
    // Grouping works on the matches, so during a search a group holds only its matching members.
    for (const OutlinerEntry& e : outliner_packages(state.matches[s], lists.shared_definitions)) {
        if (!room()) break;
        // An empty group name marks a loose plate, whose entry must hold at least one row.
        if (e.group.empty()) {
            rows.push_back({RowKind::Item, s, 0, false, e.rows.front(), {}});
            ++items;
            continue;
        }
        const bool expanded = searching || state.open_groups.count(e.group) > 0;
        // The header shows the full member count even if the limit cuts the members below, and it
        // does not count as an item itself. With 498 of 500 items shown, a group of five gets its
        // header and two members.
        rows.push_back({RowKind::Group, s, e.rows.size(), expanded, nullptr, e.group});
        if (!expanded) continue;
        for (const OutlinerRow* r : e.rows) {
            if (!room()) break;
            rows.push_back({RowKind::GroupMember, s, 0, false, r, {}});
            ++items;
        }
    }
}

// Rows, rebuilt only when the matches or the open states change.
void build_display_rows(OutlinerState& state, const OutlinerLists& lists, bool searching) {
    const std::array<bool, 3> opened = searching ? std::array<bool, 3>{true, true, true} : state.sections_open;
    // A search shows everything open, so one marker value replaces the real set in the key. The
    // user's own open states are not touched and return when the search ends.
    const std::set<std::string> groups_key = searching ? std::set<std::string>{"\n*"} : state.open_groups;
    if (state.rows_built_for && state.rows_built_for->first == opened && state.rows_built_for->second == groups_key)
        return;
    state.rows.clear();
    std::vector<DisplayRow>& rows = state.rows;
    size_t items = 0;
    // The limit holds for searches only and is shared by the three sections, so earlier sections
    // use it up first. Without a search the list has no limit.
    auto room = [&] { return !searching || items < kOutlinerRowLimit; };
    for (uint8_t s = 0; s < 3; ++s) {
        const auto& m = state.matches[s];
        const bool open = opened[s];
        // Section headers are added even when the limit is reached, with the full number of
        // matches.
        rows.push_back({RowKind::Section, s, m.size(), open, nullptr, {}});
        if (!open) continue;
        // Only the plates section is grouped; the other two are flat.
        if (s == 1) {
            append_package_rows(rows, state, lists, s, searching, items, room);
            continue;
        }
        for (const OutlinerRow* r : m) {
            if (!room()) break;
            rows.push_back({RowKind::Item, s, 0, false, r, {}});
            ++items;
        }
    }
    state.rows_built_for.emplace(opened, groups_key);
}

// What the rows asked for this frame, applied after the list is drawn.
struct RowChoices {
    std::optional<uint8_t> toggle_section;
    std::optional<std::string> toggle_group;
    std::optional<uint32_t> choose;
};

void draw_group_row(const DisplayRow& r, ImDrawList* d, float pitch, RowChoices& picked) {
    ImGui::Indent(12.0f);
    // Read after the indent and before the row is drawn, so the triangle sits inside the indented
    // row.
    const ImVec2 g = ImGui::GetCursorScreenPos();
    const std::string text = "      " + std::to_string(r.count) + "\xC3\x97  " + clip_text(r.group) + "##group";
    if (ui::selectable(text, false, ImVec2(0, pitch))) picked.toggle_group = r.group;
    triangle(d, g, pitch, r.open);
    ImGui::Unindent(12.0f);
}

// An item row, greyed when its object is hidden; a group's member shows its context in place of its label.
void draw_item_row(const Viewer& viewer, const DisplayRow& r, std::optional<uint32_t> focused, float pitch,
                   RowChoices& picked) {
    const OutlinerRow& o = *r.item;
    const bool member_row = r.kind == RowKind::GroupMember;
    if (member_row) ImGui::Indent(38.0f);
    // An object with no entry in the visibility table counts as visible.
    const bool hidden = o.object < viewer.object_visible.size() && viewer.object_visible[o.object] == 0;
    if (hidden) ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
    const std::string text = (member_row
                                  ? "(" + (o.context.empty() ? std::string("unattached") : clip_text(o.context)) + ")"
                                  : "   " + clip_text(o.label)) +
                             "##o" + std::to_string(o.object);
    // With nothing focused the optional is empty and equals no object, so no row is marked.
    if (ui::selectable(text, focused == o.object, ImVec2(0, pitch))) picked.choose = o.object;
    if (hidden) ImGui::PopStyleColor();
    if (member_row) ImGui::Unindent(38.0f);
}

void draw_display_row(const Viewer& viewer, const DisplayRow& r, std::optional<uint32_t> focused, ImDrawList* d,
                      float pitch, RowChoices& picked) {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    switch (r.kind) {
    case RowKind::Section: {
        const std::string text = std::string("      ") + kSectionNames[r.section] + "  (" + format_count(r.count) +
                                 ")##section";
        if (ui::selectable(text, false, ImVec2(0, pitch))) picked.toggle_section = r.section;
        triangle(d, p, pitch, r.open);
        break;
    }
    case RowKind::Group: draw_group_row(r, d, pitch, picked); break;
    case RowKind::Item:
    case RowKind::GroupMember: draw_item_row(viewer, r, focused, pitch, picked); break;
    }
}

// The clipped list of rows in its own scrolling child.
RowChoices draw_row_list(const Viewer& viewer, const std::vector<DisplayRow>& rows) {
    RowChoices picked;
    const std::optional<uint32_t> focused = viewer.focused_object();
    // One height for all kinds of row, with 6 to spare around the text.
    const float pitch = std::max(ImGui::GetTextLineHeight() + 6.0f, ImGui::GetFrameHeight());
    if (ImGui::BeginChild("outliner", ImVec2(0, 0), false)) {
        ImGuiListClipper clipper;
        // The clipper finds the visible rows by multiplying this height, so each row must take
        // exactly one pitch plus the spacing. A taller row would make the list jump and end at the
        // wrong place.
        clipper.Begin(static_cast<int>(rows.size()), pitch + ImGui::GetStyle().ItemSpacing.y);
        ImDrawList* d = ImGui::GetWindowDrawList();
        while (clipper.Step()) {
            for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
                // Texts can repeat, as with two groups of the same name and count, so the row's
                // index keeps their ids apart.
                ImGui::PushID(i);
                draw_display_row(viewer, rows[static_cast<size_t>(i)], focused, d, pitch, picked);
                ImGui::PopID();
            }
        }
    }
    ImGui::EndChild();
    return picked;
}

// Opens or closes what was toggled (not while searching), selects what was chosen, drops the lists on "Refresh".
void apply_row_choices(Viewer& viewer, OutlinerState& state, const RowChoices& picked, bool searching, bool refresh) {
    // Everything is forced open during a search, so a toggle would show no effect until the search
    // ended.
    if (picked.toggle_section && !searching)
        state.sections_open[*picked.toggle_section] = !state.sections_open[*picked.toggle_section];
    if (picked.toggle_group && !searching) {
        // erase returns 0 when the group was not open, and then it is opened.
        if (!state.open_groups.erase(*picked.toggle_group)) state.open_groups.insert(*picked.toggle_group);
    }
    if (picked.choose) {
        // Saved only if nothing is saved yet. A second choice would otherwise store the true set
        // by the first and lose the user's setting.
        if (!viewer.highlights_on_top_saved) viewer.highlights_on_top_saved = viewer.highlights_on_top;
        viewer.highlights_on_top = true;
        viewer.select_object(*picked.choose);
    }
    if (refresh) {
        // The next call builds new lists. Open groups are kept, so a refreshed list looks as it
        // did before.
        state.lists.reset();
        state.matched_query.reset();
        state.rows_built_for.reset();
        state.rows.clear();
        // These pointers would otherwise outlive the rows they point to.
        for (auto& m : state.matches) m.clear();
    }
}

}  // namespace

OutlinerRequests model_outliner(Viewer& viewer, OutlinerState& state, double now, bool touch) {
    OutlinerRequests out;
    refresh_lists_for_model(viewer, state);
    // Valid until apply_row_choices, which may drop the lists; that call therefore comes last.
    const OutlinerLists& lists = *state.lists;
    const bool has_selection = draw_search_row(viewer, state, touch);
    apply_search_pause(state, now, out);
    const std::string active = core::unicode::trim(state.query);
    // A query of blanks alone is trimmed to nothing and counts as no search.
    const bool searching = !active.empty();
    match_sections(state, lists, active);
    const size_t total = state.matches[0].size() + state.matches[1].size() + state.matches[2].size();
    const bool refresh = draw_summary_row(viewer, lists, touch, has_selection, searching, total);
    if (total == 0) draw_empty_notice(state, searching);
    // Runs even when nothing matched: the three section headers still appear below the notice.
    build_display_rows(state, lists, searching);
    const RowChoices picked = draw_row_list(viewer, state.rows);
    apply_row_choices(viewer, state, picked, searching, refresh);
    return out;
}

}  // namespace kivoro::app
