/*
 * Builds the panel that describes what is selected in the viewer and offers actions on it.
 * selection_inspector picks one subject, a dimension, a comment or the focused object, and the
 * section helpers draw it, reading from the viewer and its model tables. Most edits go straight to
 * the viewer as a button is clicked, while opening a document and showing a toast are handed back
 * to the caller in InspectorRequests. selection_action_bar only reports clicks as bits, so the
 * caller decides what they do.
 */
#include "kivoro/app/screens/inspector.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "kivoro/app/uikit/controls.hpp"
#include "kivoro/app/uikit/fonts.hpp"
#include "kivoro/app/uikit/style.hpp"
#include "kivoro/app/uikit/ui.hpp"
#include "kivoro/core/base/unicode.hpp"
#include "kivoro/core/model/classify.hpp"
#include "kivoro/core/model/visibility.hpp"
#include "kivoro/core/queries/measure.hpp"

namespace kivoro::app {

// Tells whether the Document and grid buttons fit side by side. With texts of 60 and 150, a margin
// of 8 and a spacing of 8, Document needs max(96, 80) = 96 and the grid button 170, so 274 in
// total: a width of 280 shares the row and 270 does not. The Document formula is repeated in
// selection_action_bar and must stay the same there.
bool action_bar_shares_row(float width, float document_text_w, float grid_text_w, float inner_margin_x,
                           float spacing_x) {
    const float w = std::max(96.0f, document_text_w + 2 * inner_margin_x + 4);
    const float g = grid_text_w + 2 * inner_margin_x + 4;
    return w + spacing_x + g <= width;
}

namespace {

// The bit is what the bar returns for a click. The document flag takes precedence over active when
// colours are chosen, and a null hover means no hover text.
struct BarButton {
    std::string label;
    uint32_t bit;
    bool active;
    bool document;
    const char* hover;
};

bool bar_button(const BarButton& b, ImVec2 size, float radius, float text_size) {
    ImU32 fill, text;
    if (b.document) fill = ui::rgba(168, 199, 250), text = ui::rgba(7, 47, 90);
    else if (b.active) fill = ui::rgba(35, 74, 122), text = ui::rgba(211, 227, 253);
    else fill = ui::rgba(49, 51, 58), text = ui::rgba(227, 227, 233);
    // The same fill for the resting, hovered and pressed states keeps the colour steady under the
    // pointer, so colour only tells whether the action is on.
    ImGui::PushStyleColor(ImGuiCol_Button, fill);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, fill);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, fill);
    ImGui::PushStyleColor(ImGuiCol_Text, text);
    ImGui::PushStyleColor(ImGuiCol_Border, ui::rgba(70, 74, 84));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, radius);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, b.document ? 0.0f : 1.0f);
    bool clicked;
    {
        FontScope f(text_size);
        clicked = ui::button(b.label, size);
    }
    // The counts must match the two style variables and five colours pushed above; ImGui's stacks
    // are shared with the rest of the frame.
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(5);
    // Runs after the font scope has closed, so the button's text size does not carry over to the
    // hover text.
    if (b.hover) ui::hover_text(b.hover);
    return clicked;
}

}  // namespace

// Lists the buttons that apply, draws them and returns the bits of those clicked, or 0. Each
// button takes the full width on its own row, except that a compact bar may put Document and grid
// together on the first.
uint32_t selection_action_bar(const SelectionToolState& s, bool compact, float height, float text_size) {
    std::vector<BarButton> buttons;
    if (s.document) buttons.push_back({"Document", kClickDocument, false, true, nullptr});
    if (s.grid != ActionState::NotApplicable)
        buttons.push_back({s.grid == ActionState::On ? "Remove grid dimension" : "Dimension to grid", kClickGrid,
                           s.grid == ActionState::On, false,
                           "Dimension the selected beam or column from the compass, as Markout does. Click again to "
                           "remove it."});
    if (s.top_hole != ActionState::NotApplicable)
        buttons.push_back({s.top_hole == ActionState::On ? "Remove top hole dimension" : "Dim to top hole",
                           kClickTopHole, s.top_hole == ActionState::On, false,
                           "Dimension the selected member's highest hole straight up from the compass: one elevation, "
                           "no X or Y. Click again to remove it."});
    if (s.isolate != ActionState::NotApplicable)
        buttons.push_back({s.isolate == ActionState::On ? "Show all" : "Isolate", kClickIsolate,
                           s.isolate == ActionState::On, false,
                           "Hide everything but the selected part. Click again to bring everything back. Shortcut: I"});
    const ImGuiStyle& style = ImGui::GetStyle();
    const float width = ImGui::GetContentRegionAvail().x;
    const float radius = compact ? 12.0f : 6.0f;
    bool share = false;
    float doc_w = width;
    // Both buttons must be present, which guarantees that Document is at index 0 and grid at index
    // 1 in the loop below.
    if (compact && s.document && s.grid != ActionState::NotApplicable) {
        FontScope f(text_size);
        // Measures the longer of the two grid labels whatever the state, so switching the
        // dimension on or off does not rearrange the row.
        const float dw = ImGui::CalcTextSize("Document").x, gw = ImGui::CalcTextSize("Remove grid dimension").x;
        share = action_bar_shares_row(width, dw, gw, style.FramePadding.x, style.ItemSpacing.x);
        doc_w = std::max(96.0f, dw + 2 * style.FramePadding.x + 4);
    }
    uint32_t clicks = 0;
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(style.ItemSpacing.x, 4.0f));
    for (size_t i = 0; i < buttons.size(); ++i) {
        float w = width;
        if (share && i == 0) w = doc_w;
        if (share && i == 1) {
            ImGui::SameLine();
            // The grid button takes what Document and the spacing leave: at a width of 280 that is
            // 280 - 96 - 8 = 176.
            w = std::max(width - doc_w - style.ItemSpacing.x, 1.0f);
        }
        if (bar_button(buttons[i], ImVec2(w, height), radius, text_size)) clicks |= buttons[i].bit;
    }
    ImGui::PopStyleVar();
    return clicks;
}

// Makes a one-line title of at most 36 code points. Up to 36 are kept whole; from 37 on, the first
// 33 are followed by three dots, so a text of 40 also ends at 36. A Windows line break turns into
// two spaces.
std::string comment_summary(std::string_view text) {
    std::string flat(text);
    for (char& c : flat)
        if (c == '\r' || c == '\n') c = ' ';
    const std::string trimmed = core::unicode::trim(flat);
    if (core::unicode::code_point_count(trimmed) < 37) return trimmed;
    size_t pos = 0;
    // Moves pos forward by whole code points, so the byte cut cannot split a UTF-8 sequence. At
    // least 37 are known to be there, so the loop does not run past the end.
    for (int i = 0; i < 33; ++i) core::unicode::next_code_point(trimmed, pos);
    return trimmed.substr(0, pos) + "...";
}

// Returns the first match in dictionary order, ignoring case. An object out of range, one without
// info or a missing key gives a dash; an entry that exists with an empty value gives that empty
// value.
std::string attribute_value(const core::ModelTables& model, uint32_t object, std::string_view key) {
    static const std::string kNone = "\xE2\x80\x94";
    if (object >= model.objects.size() || !model.objects[object].info) return kNone;
    for (const auto& dict : model.objects[object].info->dictionaries)
        for (const auto& entry : dict.entries)
            if (const core::AttributeEntry* e = name_matches_ignore_case(key, entry)) return e->value;
    return kNone;
}

std::optional<std::string> object_package_label(const core::ModelTables& model, uint32_t object) {
    return core::package_label(core::object_label(model, object));
}

// The order decides when several apply: a field weld wins over a plate, and a plate over a member.
// The returned views point to string literals, so they stay valid.
std::string_view object_caption(const Viewer& viewer, uint32_t object) {
    const auto& objects = viewer.model().objects;
    if (viewer.is_field_weld(object)) return "Field weld";
    if (object < objects.size() && objects[object].plate) return "Plate";
    if (object < objects.size() && objects[object].member) return "Member";
    return "Model entity";
}

namespace {

void caption(std::string_view text) { ui::label(text, ui::rgba(168, 199, 250), 12.0f); }
void main_line(std::string_view text) { ui::text(text, false, 17.0f, true); }

void attribute_row(std::string_view label, std::string_view value) {
    ui::text(label, true, 12.0f);
    ImGui::PushTextWrapPos(0.0f);
    ui::text(value, false, 15.0f);
    ImGui::PopTextWrapPos();
    ImGui::Dummy(ImVec2(0, 4));
}

}  // namespace

namespace {

// The selected dimension's length and its "Delete dimension" button.
void dimension_section(Viewer& viewer, const Dimension& d) {
    caption("Dimension");
    // Model lengths are in metres, and dividing by 0.0254 gives the inches that feet_inches takes:
    // 3.048 becomes 120. Squaring in double limits rounding loss.
    const float dx = d.end[0] - d.start[0], dy = d.end[1] - d.start[1], dz = d.end[2] - d.start[2];
    main_line(core::feet_inches(std::sqrt(double(dx) * dx + double(dy) * dy + double(dz) * dz) / 0.0254));
    ImGui::Dummy(ImVec2(0, 6));
    // d refers into viewer.dimensions, so it must not be read after this call.
    if (ui::button("Delete dimension")) viewer.delete_selected_dimension();
    ui::hover_text("Delete / Backspace");
}

// The selected comment's summary, its whole text and "Delete comment".
void comment_section(Viewer& viewer, const Comment& c) {
    caption("Comment");
    main_line(comment_summary(c.text));
    ImGui::Dummy(ImVec2(0, 4));
    ImGui::PushTextWrapPos(0.0f);
    ui::text(c.text);
    ImGui::PopTextWrapPos();
    ImGui::Dummy(ImVec2(0, 6));
    // As with a dimension, c must not be read once the comment is deleted.
    if (ui::button("Delete comment")) viewer.delete_selected_comment();
    ui::hover_text("Delete / Backspace");
}

// A plate's or a member's four attributes, and a member's package.
void attribute_rows(const core::ModelTables& model, uint32_t object) {
    // Indexes without a check, so the caller must have made sure that the object is in range, as
    // selection_inspector does.
    const core::ModelObject& o = model.objects[object];
    if (!o.plate && !o.member) return;
    const bool plate = o.plate;
    // The keys looked up differ from the labels shown, and the three arrays are paired by
    // position. The value stored under "Url", for example, appears as "Engineer label" on a member
    // and as "Width" on a plate. Reordering one array alone would put values under the wrong
    // labels.
    static constexpr const char* kKeys[4] = {"Price", "Size", "Url", "Status"};
    static constexpr const char* kMember[4] = {"Weight", "Size", "Engineer label", "Notes"};
    static constexpr const char* kPlate[4] = {"Weight", "Height", "Width", "Thickness"};
    for (int i = 0; i < 4; ++i) attribute_row(plate ? kPlate[i] : kMember[i], attribute_value(model, object, kKeys[i]));
    if (!plate) {
        // The row appears only if the member lies in a package and that package's label can be
        // read.
        if (auto pkg = core::enclosing_package(model, object))
            if (auto label = object_package_label(model, *pkg)) attribute_row("Package", *label);
    }
}

// The "Field weld done" box over the welds the selection marks.
void weld_done_box(Viewer& viewer) {
    const std::vector<uint32_t> welds = viewer.welds_to_mark();
    // Needed before all_of, which is true for an empty list and would show a ticked box for no
    // welds.
    if (welds.empty()) return;
    // Ticked only when every weld is done. With two of three done the box is clear, and ticking it
    // marks all three.
    bool done = std::all_of(welds.begin(), welds.end(), [&](uint32_t w) { return viewer.is_weld_done(w); });
    const std::string text = welds.size() == 1 ? "Field weld done"
                                               : "Field weld done (" + std::to_string(welds.size()) + " selected)";
    if (ui::checkbox(text, done)) viewer.set_welds_done(welds, done);
    ui::text("Ctrl-click to select several field welds.", true);
    ImGui::Dummy(ImVec2(0, 4));
}

// The chain of a nested selection, indented by depth; a click focuses a level.
void inside_chain(Viewer& viewer) {
    // A single selected object has no levels to choose between.
    if (viewer.selection.size() < 2) return;
    const core::ModelTables& model = viewer.model();
    ui::text("Inside", true);
    // The click is applied after the loop, so every row of this frame is highlighted by the same
    // focus.
    std::optional<size_t> chosen;
    for (size_t i = 0; i < viewer.selection.size(); ++i) {
        std::string line;
        for (size_t k = 0; k < i; ++k) line += "  ";
        line += clip_text(core::object_label(model, viewer.selection[i]));
        // ImGui hides the part after ## but uses it for the item's identity, so two levels with
        // the same label stay separate.
        if (ui::selectable(line + "##inside" + std::to_string(i), i == viewer.focused)) chosen = i;
    }
    if (chosen) {
        viewer.focused = *chosen;
        viewer.redraw = 1;
    }
}

}  // namespace

// A selected dimension comes before a selected comment, and both come before objects. The bounds
// checks make an index that no longer fits its list fall through to the next subject.
InspectorRequests selection_inspector(Viewer& viewer, const SelectionToolState& tools, bool touch) {
    InspectorRequests out;
    const core::ModelTables& model = viewer.model();
    if (viewer.selected_dimension && *viewer.selected_dimension < viewer.dimensions.size()) {
        dimension_section(viewer, viewer.dimensions[*viewer.selected_dimension]);
        return out;
    }
    if (viewer.selected_comment && *viewer.selected_comment < viewer.comments.size()) {
        comment_section(viewer, viewer.comments[*viewer.selected_comment]);
        return out;
    }
    // Also covers an empty selection, since any focus is then out of range.
    if (viewer.focused >= viewer.selection.size()) return out;
    const uint32_t object = viewer.selection[viewer.focused];
    if (object >= model.objects.size()) return out;
    caption(object_caption(viewer, object));
    main_line(core::object_label(model, object));
    ImGui::Dummy(ImVec2(0, 4));

    // In touch mode the action bar is left out here, and so are the requests that it would raise.
    if (!touch && tools.any()) {
        const uint32_t clicks = selection_action_bar(tools, false, 32.0f, 14.0f);
        ImGui::Dummy(ImVec2(0, 2));
        ImGui::Separator();
        ImGui::Dummy(ImVec2(0, 2));
        if (clicks & kClickDocument) out.open_document = true;
        // Each toggle runs at once and its result becomes the toast; if several bits were set, the
        // last one would win.
        if (clicks & kClickGrid) out.toast = viewer.toggle_grid_dimension();
        if (clicks & kClickTopHole) out.toast = viewer.toggle_top_hole_dimension();
        if (clicks & kClickIsolate) out.toast = viewer.toggle_isolate();
    }

    attribute_rows(model, object);
    weld_done_box(viewer);
    inside_chain(viewer);
    if (ui::button("Zoom to")) viewer.zoom_to_selection();
    ImGui::SameLine();
    // Comes last because it empties the selection that the sections above read.
    if (ui::button("Clear")) viewer.clear_selection();
    return out;
}

}  // namespace kivoro::app
