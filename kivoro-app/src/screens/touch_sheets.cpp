// The touch selection sheet (what is selected, its actions and details) and
// the dimension sheet (the dimension tool's hint and controls).
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "kivoro/app/uikit/fonts.hpp"
#include "kivoro/app/uikit/icons.hpp"
#include "kivoro/app/screens/touch_layout.hpp"
#include "kivoro/app/uikit/style.hpp"
#include "kivoro/app/uikit/ui.hpp"
#include "touch_widgets.hpp"

namespace kivoro::app::touch_detail {
namespace {
constexpr ImU32 kAccent = IM_COL32(168, 199, 250, 255);

// Must run right before the sheet begins, since both settings apply to the next window. Equal
// minimum and maximum widths fix the width, while the height stays free for auto-resize.
void place(const SheetPlacement& p) {
    ImGui::SetNextWindowPos(p.position, ImGuiCond_Always, p.pivot);
    ImGui::SetNextWindowSizeConstraints(ImVec2(p.width, 0), ImVec2(p.width, FLT_MAX));
}

void isolate_button(bool isolated, std::vector<UiAction>& queue) {
    const std::string_view hover = isolated ? "Show everything again" : "Isolate: hide everything but this part";
    // Only the hit area. The fill and icon are painted over it, and the draw list adds no item, so
    // the recording below still follows the button.
    const bool clicked = ImGui::InvisibleButton("##sheet_isolate", ImVec2(48, 48));
    const bool hovered = ImGui::IsItemHovered(), pressed = ImGui::IsItemActive();
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    const IconColors c = icon_colors(isolated, hovered, pressed, true);
    ImDrawList* d = ImGui::GetWindowDrawList();
    if (c.fill) d->AddRectFilled(a, b, *c.fill, 8.0f);
    // 0.18 of 48 is 8.64 points on each side, which leaves the icon a square of 30.72.
    const float inset = 0.18f * 48.0f;
    paint_icon(d, 13, ImVec2(a.x + inset, a.y + inset), ImVec2(b.x - inset, b.y - inset), c.foreground);
    record_item("button", hover);
    hover_text(hover);
    if (clicked) queue.push_back({UiOp::ToggleIsolate});
}

// The action bar in its inner frame (fill rgb(21,23,28), margin 6, corner radius 12).
void action_bar_frame(const SelectionToolState& tools, float width, std::vector<UiAction>& queue) {
    ImDrawList* d = ImGui::GetWindowDrawList();
    // The frame's height is known only after the bar has been laid out, yet its fill must lie
    // underneath. The bar is drawn into channel 1 first, the fill into channel 0 afterwards, and
    // the merge puts channel 0 at the back.
    d->ChannelsSplit(2);
    d->ChannelsSetCurrent(1);
    const ImVec2 start = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(start.x + 6, start.y + 6));
    ImGui::BeginGroup();
    // The 6-point margin on both sides, held at one point or more.
    ImGui::PushItemWidth(std::max(width - 12.0f, 1.0f));
    {
        ImGui::PushID("sheet");
        // A copy, so that hiding the isolate button here leaves the caller's state alone.
        SelectionToolState bar = tools;
        bar.isolate = ActionState::NotApplicable;  // the sheet's header has its own isolate button
        // A bit mask; each bit is tested on its own and queues its own action.
        const uint32_t clicks = selection_action_bar(bar, true, 48.0f, 16.0f);
        ImGui::PopID();
        if (clicks & kClickDocument) queue.push_back({UiOp::OpenDocument});
        if (clicks & kClickGrid) queue.push_back({UiOp::ToggleGridDimension});
        if (clicks & kClickTopHole) queue.push_back({UiOp::ToggleTopHoleDimension});
    }
    ImGui::PopItemWidth();
    ImGui::EndGroup();
    // The closed group counts as one item, so this is the lower right corner of the whole bar.
    const ImVec2 end = ImGui::GetItemRectMax();
    d->ChannelsSetCurrent(0);
    d->AddRectFilled(start, ImVec2(start.x + width, end.y + 6), IM_COL32(21, 23, 28, 255), 12.0f);
    d->ChannelsMerge();
    ImGui::SetCursorScreenPos(ImVec2(start.x, end.y + 6));
    // Moving the cursor alone is no item; the Dummy makes the auto-resizing sheet count the
    // frame's lower margin.
    ImGui::Dummy(ImVec2(width, 0));
}
}  // namespace

// Reads in.selection without a check, so the caller must have made sure that it is set, as
// touch_panels does.
void selection_sheet(const TouchFrameInputs& in, const TouchHosted& hosted, float bottom,
                     const std::optional<TouchRect>& toolbar, std::vector<UiAction>& queue) {
    const SelectionSheetText& text = *in.selection;
    const SheetPlacement p = selection_sheet_placement(in.screen, bottom, in.keyboard, in.selection_tall, toolbar);
    place(p);
    if (begin_sheet("m_selection", false, ImGuiWindowFlags_AlwaysAutoResize)) {
        const float content = std::max(p.width - 14.0f, 1.0f);
        const float spacing = ImGui::GetStyle().ItemSpacing.x;
        const bool iso = in.tools.isolate != ActionState::NotApplicable;
        // Room for the buttons: 72 for Frame or Delete, then 48 plus a gap each for isolate (if
        // offered), details and close. With a spacing of 8 that is 240, or 184 without isolate.
        const float right = 72.0f + (iso ? 48.0f + spacing : 0.0f) + 2 * (48.0f + spacing);
        const float x0 = ImGui::GetCursorPosX();
        // Grouping makes the title and name one item, so SameLine puts the buttons beside both
        // lines instead of after the name.
        ImGui::BeginGroup();
        ui::label(text.title, kAccent);
        one_line_label(text.name, content - right - spacing, 0, 17.0f, true);
        ImGui::EndGroup();
        // Aligns the buttons to the right edge, but never starts them left of where the text ends.
        ImGui::SameLine(std::max(x0 + content - right, ImGui::GetCursorPosX()));
        if (text.annotation) {
            if (ui::button("Delete", ImVec2(72, 48))) queue.push_back({UiOp::DeleteSelected});
        } else if (ui::button("Frame", ImVec2(72, 48))) {
            queue.push_back({UiOp::ZoomToSelection});
        }
        if (iso) {
            ImGui::SameLine();
            isolate_button(in.tools.isolate == ActionState::On, queue);
        }
        ImGui::SameLine();
        const char* details = in.selection_details ? "Hide details" : "Details";
        const bool toggle = chevron_button(details, in.selection_details);
        record_hover(details);
        if (toggle) queue.push_back({UiOp::ToggleSelectionDetails});
        ImGui::SameLine();
        const bool clear = close_button("Clear selection");
        record_hover("Clear selection");
        if (clear) queue.push_back({UiOp::ClearSelection});
        const SelectionToolState& t = in.tools;
        // Isolate does not count here: it has its button in the header, and the bar would be empty
        // with nothing else to offer.
        if (t.grid != ActionState::NotApplicable || t.top_hole != ActionState::NotApplicable || t.document) {
            ImGui::Dummy(ImVec2(0, 4));
            action_bar_frame(t, content, queue);
        }
        if (in.selection_details) {
            ImGui::Separator();
            const float hk = bottom - in.screen.min.y;
            // 42 percent of the height above the keyboard, but at least 160: 800 points give 336,
            // while 300 would give 126 and so become 160.
            float h = std::max(0.42f * hk, 160.0f);
            // Takes off what the sheet has used so far. With a limit of 610 and the cursor at 150,
            // 610 - 176 = 434 points remain; 48 is the least, even when the limit is tighter.
            if (p.max_height) h = std::min(h, std::max(*p.max_height - (ImGui::GetCursorPosY() + 26.0f), 48.0f));
            // At most that high: the details' own height when they are shorter (measured last frame).
            ImGuiStorage* memory = ImGui::GetStateStorage();
            // Key and storage both belong to the sheet's window, so they are fetched before the
            // child begins.
            const ImGuiID key = ImGui::GetID("##details_height");
            // Until something has been measured, the full allowed height is used.
            const float measured = memory->GetFloat(key, h);
            if (ImGui::BeginChild("##details", ImVec2(content, std::min(h, std::max(measured, 1.0f))))) {
                if (hosted.inspector) hosted.inspector(queue);
                // Still inside the child, where the cursor's y includes the scroll offset and so
                // gives the contents' full height, even when the child shows just part of it.
                memory->SetFloat(key, ImGui::GetCursorPosY() + ImGui::GetStyle().WindowPadding.y);
            }
            ImGui::EndChild();
        }
        ImGui::Dummy(ImVec2(content, 0));
    }
    end_sheet();
}

// Reads in.dimension without a check; the caller must make sure that it is set.
void dimension_sheet(const TouchFrameInputs& in, std::vector<UiAction>& queue) {
    const DimensionSheetState& d = *in.dimension;
    const SheetPlacement p = dimension_sheet_placement(in.screen, in.keyboard);
    place(p);
    if (begin_sheet("m_dimension", false, ImGuiWindowFlags_AlwaysAutoResize)) {
        const float content = std::max(p.width - 14.0f, 1.0f);
        const float x0 = ImGui::GetCursorPosX();
        const char* hint = d.first_point ? "Tap the second point, or hold and drag" : "Tap a point, or hold and drag";
        // Centres the hint; one wider than the sheet starts at the left edge instead of before it.
        ImGui::SetCursorPosX(x0 + std::max((content - ImGui::CalcTextSize(hint).x) * 0.5f, 0.0f));
        ui::label(hint, IM_COL32(210, 214, 224, 255));
        // The button is not drawn at all when there is no reference, because the test in front of
        // it stops the evaluation.
        if (d.reference && ui::button("Measure along: " + *d.reference + "##measure_along", ImVec2(content, 48)))
            queue.push_back({UiOp::CycleMeasureAlong});
        // "Axis: free" or the locked axis in its colour.
        static const ImU32 kAxisColours[] = {IM_COL32(214, 48, 48, 255), IM_COL32(40, 160, 64, 255),
                                             IM_COL32(48, 96, 230, 255)};
        static const char* kAxisNames[] = {"X", "Y", "Z"};
        const bool locked = d.axis_lock.has_value();
        const size_t axis_at = core::axis_index(d.axis_lock.value_or(core::Axis::X));
        const std::string axis_label = locked ? std::string("Axis: ") + kAxisNames[axis_at] : "Axis: free";
        ImGui::BeginDisabled(!d.first_point);
        // Has no visible label, because the text needs two colours and is painted over the button
        // below.
        const bool axis = ImGui::Button("##axis_lock", ImVec2(128, 48));
        {
            const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
            const ImVec2 ts = ImGui::CalcTextSize(axis_label.c_str());
            ImVec2 at((a.x + b.x - ts.x) * 0.5f, (a.y + b.y - ts.y) * 0.5f);
            ImDrawList* dl = ImGui::GetWindowDrawList();
            // Read inside BeginDisabled, so the colour is dimmed together with the button.
            const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text);
            if (locked) {
                dl->AddText(at, text, "Axis: ");
                // Moves on by the width of the prefix, so the coloured letter follows it directly.
                // `at` was centred using the whole label's width.
                at.x += ImGui::CalcTextSize("Axis: ").x;
                dl->AddText(at, kAxisColours[axis_at], kAxisNames[axis_at]);
            } else {
                dl->AddText(at, text, "Axis: free");
            }
        }
        ImGui::EndDisabled();
        record_item("button", axis_label, d.first_point);
        ui::record_text(axis_label);
        if (axis && d.first_point) queue.push_back({UiOp::CycleAxisLock});
        ImGui::SameLine();
        // Cancel drops a pending first point and Undo needs a dimension to take back; with
        // neither, the button is disabled. Both names queue the same action, and its handler has
        // to tell them apart.
        const bool undo_enabled = d.first_point || d.dimensions > 0;
        if (ui::button(d.first_point ? "Cancel" : "Undo", ImVec2(88, 48), undo_enabled))
            queue.push_back({UiOp::CancelOrUndo});
        if (d.dimension_selected) {
            ImGui::SameLine();
            if (ui::button("Delete", ImVec2(88, 48))) queue.push_back({UiOp::DeleteSelected});
        }
        ImGui::SameLine(std::max(x0 + content - 88.0f, ImGui::GetCursorPosX()));
        // Queues the same action as the toolbar's "Select / orbit" cell.
        if (ui::button("Done", ImVec2(88, 48))) queue.push_back({UiOp::SelectTool});
        // Holds the sheet's contents at full width and closes the row.
        ImGui::Dummy(ImVec2(content, 0));
    }
    end_sheet();
}

}  // namespace kivoro::app::touch_detail
