// The touch layout's pass: tool bar (or its show button) with its two menus,
// drawer, erection chip, the bottom sheets and the touch help, in that order.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>

#include "kivoro/app/uikit/fonts.hpp"
#include "kivoro/app/screens/touch_layout.hpp"
#include "kivoro/app/screens/privacy_link.hpp"
#include "kivoro/app/uikit/style.hpp"
#include "kivoro/app/uikit/ui.hpp"
#include "touch_widgets.hpp"

namespace kivoro::app {
namespace {
using namespace touch_detail;

// Popup ids. ImGui hashes them with the current window's id stack, so the check, the opening and
// BeginPopup must all run in the toolbar window.
constexpr const char* kStdViews = "m_std_views_popup";
constexpr const char* kWindowsMenu = "m_windows_menu_popup";

// A tool-bar popup opened right of its button; `draw` queues its items' actions.
void toolbar_popup(const char* id, const TouchRect& screen, const TouchRect& button, float placement_height,
                   const std::function<void(std::vector<UiAction>&)>& draw, std::vector<UiAction>& queue,
                   float& measured_height) {
    // Applies to the next window begun. BeginPopup uses it up even when the popup is closed, so it
    // does not carry over to another window.
    ImGui::SetNextWindowPos(touch_menu_position(screen, button, placement_height));
    ImGuiStyle& style = ImGui::GetStyle();
    // A copy of the whole style, so whatever touch_menu_style changes can be undone without
    // listing it.
    const ImGuiStyle saved = style;
    touch_menu_style(style);
    if (ImGui::BeginPopup(id)) {
        const ImVec2 p = ImGui::GetWindowPos(), s = ImGui::GetWindowSize();
        ui::record_area(id, p, ImVec2(p.x + s.x, p.y + s.y));
        // Written just while the popup is open; otherwise the caller's starting value stays and
        // tells it that nothing was measured.
        measured_height = s.y;
        // A longer queue afterwards means that an item was chosen, and the popup closes. `draw`
        // must therefore queue nothing except in answer to a tap, or the menu would shut as soon
        // as it opened.
        const size_t before = queue.size();
        draw(queue);
        if (queue.size() != before) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
    // Runs for a closed popup too, since the touch style was applied before BeginPopup was asked.
    style = saved;
}

void show_toolbar_button(const TouchRect& s, std::vector<UiAction>& queue) {
    ImGui::SetNextWindowPos(ImVec2(s.min.x + 10, s.min.y + 10));
    if (begin_sheet("m_toolbar_show", true, ImGuiWindowFlags_AlwaysAutoResize)) {
        // Supplies the hit area and the states; the look is painted over it by hand. Draw-list
        // calls submit no item, so the button stays ImGui's last item until the helpers below run.
        const bool clicked = ImGui::InvisibleButton("##show_toolbar", ImVec2(48, 48));
        const bool hovered = ImGui::IsItemHovered(), pressed = ImGui::IsItemActive();
        const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
        ImDrawList* d = ImGui::GetWindowDrawList();
        if (auto fill = round_button_fill(hovered, pressed)) d->AddRectFilled(a, b, *fill, 8.0f);
        const ImVec2 c((a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f);
        // Three bars 18 points wide and 6 apart, centred in the button.
        for (float dy : {-6.0f, 0.0f, 6.0f})
            d->AddLine(ImVec2(c.x - 9, c.y + dy), ImVec2(c.x + 9, c.y + dy), IM_COL32(196, 199, 207, 255), 2.2f);
        record_item("button", "Show toolbar");
        hover_text("Show toolbar");
        if (clicked) queue.push_back({UiOp::ShowToolbar});
    }
    // Called whether or not begin_sheet returned true, as for the other sheets here.
    end_sheet();
}

// The "Standard views" or the "Windows" button with its popup, placed at the
// height the popup measured in an earlier frame.
void toolbar_menu_button(bool views, const TouchFrameInputs& in, std::vector<UiAction>& queue) {
    const TouchRect& s = in.screen;
    // The toolbar window's own storage, fetched before the popup begins, so the measured heights
    // outlive the popup.
    ImGuiStorage* memory = ImGui::GetStateStorage();
    const char* popup = views ? kStdViews : kWindowsMenu;
    // Read before the click is handled, so the button is shown selected from the frame after the
    // one that opens its popup.
    const bool open = ImGui::IsPopupOpen(popup);
    const bool clicked = icon_tool(views ? IconId::StandardViews : IconId::Windows, open, true,
                                   views ? "Standard views" : "Windows", {});
    // Must be taken before another item is submitted, because it describes the last one.
    const TouchRect button{ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
    if (clicked && !open) ImGui::OpenPopup(popup);
    const float h = s.max.y - s.min.y;
    // Stays negative when the popup is not drawn in this frame, which keeps the stored height from
    // being overwritten.
    float measured = -1.0f;
    if (views) {
        // Computed outside the popup, where the id stack is the toolbar's, so each frame finds the
        // same entry.
        const ImGuiID std_height_key = ImGui::GetID("m_std_views_height");
        // The first opening is placed with the guess of 300 points; later frames use the height
        // stored below.
        toolbar_popup(
            popup, s, button, memory->GetFloat(std_height_key, 300.0f),
            [&](std::vector<UiAction>& q) { touch_views_popup(h, q); }, queue, measured);
        if (measured > 0) memory->SetFloat(std_height_key, measured);
        return;
    }
    const ImGuiID windows_height_key = ImGui::GetID("m_windows_menu_height");
    const ImGuiID windows_content_key = ImGui::GetID("m_windows_menu_content");
    // -1 stands for never measured. It becomes nullopt below, for which
    // windows_menu_placement_height falls back to its own guess.
    const float stored = memory->GetFloat(windows_height_key, -1.0f);
    // The lambda captures this by reference, and its value after the popup is kept for the next
    // frame. While the popup is closed, the same value is written back.
    float content = memory->GetFloat(windows_content_key, kMainMenuFirstHeight);
    toolbar_popup(
        popup, s, button, windows_menu_placement_height(s, stored > 0 ? std::optional<float>(stored) : std::nullopt),
        [&](std::vector<UiAction>& q) { touch_main_menu_popup(h, in.menu, q, content); }, queue, measured);
    memory->SetFloat(windows_content_key, content);
    if (measured > 0) memory->SetFloat(windows_height_key, measured);
}

// The toolbar's cell `i`, in its reading order.
void toolbar_cell_item(int i, const TouchFrameInputs& in, std::vector<UiAction>& queue) {
    const TouchToolbarState& t = in.toolbar;
    // Draws one ordinary cell and queues its action on a tap. The hover text also goes in as the
    // last argument, where the menu buttons pass an empty one.
    auto item = [&](IconId icon, bool selected, std::string_view hover, UiAction action) {
        if (icon_tool(icon, selected, true, hover, hover)) queue.push_back(action);
    };
    switch (i) {
    case 0: item(IconId::SearchModel, false, "Search model", {UiOp::SearchModel}); break;
    // Lit whenever the dimension tool is off, so exactly one of this cell and the next is shown
    // selected.
    case 1: item(IconId::SelectOrbit, !t.dimension_tool, "Select / orbit", {UiOp::SelectTool}); break;
    case 2: item(IconId::Dimension, t.dimension_tool, "Dimension", {UiOp::ToggleDimensionTool}); break;
    case 3:
        item(IconId::ClearDimensions, false, clear_dimensions_hover(t.dimensions, t.cleared_waiting),
             {UiOp::ToggleClearDimensions});
        break;
    case 4: item(IconId::ClearSelection, false, "Clear selection", {UiOp::ClearSelection}); break;
    case 5:
        item(IconId::Isolate, t.isolated, t.isolated ? "Show everything again" : "Isolate the selected part",
             {UiOp::ToggleIsolate});
        break;
    case 6: item(IconId::FieldWelds, t.field_welds, "Highlight field welds", {UiOp::ToggleFieldWelds}); break;
    case 7:
        item(IconId::HighlightsOnTop, t.highlights_on_top, "Highlights on top", {UiOp::ToggleHighlightsOnTop});
        break;
    // Cell 8 is "Standard views" and cell 9 "Windows"; both queue actions from their popup rather
    // than from the button.
    case 8:
    case 9: toolbar_menu_button(i == 8, in, queue); break;
    case 10: item(IconId::Projects, false, "Projects", {UiOp::CloseProject}); break;
    case 11: item(IconId::ViewerHelp, t.help_open, "Help", {UiOp::ToggleHelp}); break;
    case 12: {
        const bool hide = close_button("Hide toolbar");
        record_hover("Hide toolbar");
        if (hide) queue.push_back({UiOp::HideToolbar});
    } break;
    default: break;
    }
}

void toolbar(const TouchFrameInputs& in, DrawerTab drawer_tab, std::vector<UiAction>& queue) {
    const TouchRect& s = in.screen;
    const bool beside = selection_sheet_beside(s, s.max.y, in.selection_tall);
    // touch_panels draws the sheets after the toolbar, so their rectangles here come from an
    // earlier frame and the column count follows a sheet's change one frame late.
    const auto obstacles = toolbar_obstacles(s, drawer_tab != DrawerTab::None, last_rect("m_selection"),
                                             last_rect("m_dimension"), beside);
    const int columns = toolbar_columns(s, obstacles);
    ImGui::SetNextWindowPos(ImVec2(s.min.x + 10, s.min.y + 10));
    if (begin_sheet("m_toolbar", false, ImGuiWindowFlags_AlwaysAutoResize)) {
        const ImVec2 origin = ImGui::GetCursorScreenPos();
        // The bound has to match kToolbarItems, by which toolbar_cell divides the cells into
        // columns.
        for (int i = 0; i < 13; ++i) {
            const auto cell = toolbar_cell(i, columns);
            // Cells stand on a 52-point grid measured from the origin, because each submitted item
            // moves ImGui's own cursor. Column 1, row 2 lies 52 points right and 104 down.
            ImGui::SetCursorScreenPos(
                ImVec2(origin.x + 52.0f * static_cast<float>(cell[0]), origin.y + 52.0f * static_cast<float>(cell[1])));
            toolbar_cell_item(i, in, queue);
        }
    }
    end_sheet();
}

// The drawer; returns the tab chosen by its header in this frame, if any.
std::optional<DrawerTab> drawer(const TouchFrameInputs& in, const TouchHosted& hosted, float bottom, DrawerTab tab,
                                std::vector<UiAction>& queue) {
    const TouchRect d = drawer_rect(in.screen, bottom);
    ImGui::SetNextWindowPos(d.min);
    // ImGui takes a size of 0 as a request to fit the contents, so each side is kept at one point
    // or more.
    ImGui::SetNextWindowSize(ImVec2(std::max(d.max.x - d.min.x, 1.0f), std::max(d.max.y - d.min.y, 1.0f)));
    std::optional<DrawerTab> chosen;
    if (begin_sheet("m_drawer", false)) {
        const float inner = ImGui::GetContentRegionAvail().x;
        const float spacing = ImGui::GetStyle().ItemSpacing.x;
        const float tab_w = drawer_tab_width(inner, spacing);
        // Indexed by the DrawerTab value, so the order must follow the enum.
        static const char* kTabs[] = {"Tags", "Outliner", "Erection"};
        const float row_x = ImGui::GetCursorPosX();
        ImGui::PushStyleVar(ImGuiStyleVar_SelectableTextAlign, ImVec2(0.5f, 0.5f));  // labels centred in their cells
        for (uint8_t i = 0; i < 3; ++i) {
            if (i) ImGui::SameLine();
            // The part after "##" is not displayed but counts towards the id.
            const std::string id = std::string(kTabs[i]) + "##drawer_tab";
            const auto t = static_cast<DrawerTab>(i);
            // Tapping the tab that is already open leaves `chosen` empty.
            if (ImGui::Selectable(id.c_str(), tab == t, 0, ImVec2(tab_w, ImGui::GetFrameHeight())) && tab != t)
                chosen = t;
            record_item("button", kTabs[i]);
            ui::record_text(kTabs[i]);
        }
        ImGui::PopStyleVar();
        // Puts the close button at the row's right end. The max keeps it clear of the tabs when
        // their 40-point minimum makes them fill the row.
        ImGui::SameLine(std::max(row_x + inner - 48.0f, ImGui::GetCursorPosX()));
        const bool close = close_button("Close");
        record_hover("Close");
        if (close) queue.push_back({UiOp::CloseDrawer});
        ImGui::Separator();
        // The body follows a tap in the same frame, before the caller has stored the new tab.
        const DrawerTab shown = chosen.value_or(tab);
        if (ImGui::BeginChild("##drawer_sheet", ImVec2(0, 0))) {
            // Without a hosted body, the tab's name serves as a heading. The comparison keeps the
            // value within kTabs.
            if (hosted.drawer_sheet) hosted.drawer_sheet(shown);
            else if (shown <= DrawerTab::Erection) ui::label(kTabs[static_cast<uint8_t>(shown)], 0, 17.0f, false, true);
        }
        ImGui::EndChild();
    }
    end_sheet();
    return chosen;
}

void erection_chip(const TouchRect& s, const std::string& text, std::vector<UiAction>& queue) {
    // The pivot (1, 0) pins the chip's top right corner, so a longer text makes it grow to the
    // left.
    ImGui::SetNextWindowPos(ImVec2(s.max.x - 10, s.min.y + 10), ImGuiCond_Always, ImVec2(1, 0));
    if (begin_sheet("m_erection_chip", true, ImGuiWindowFlags_AlwaysAutoResize)) {
        // No horizontal gap, so the two buttons touch and read as one chip.
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, ImGui::GetStyle().ItemSpacing.y));
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12, ImGui::GetStyle().FramePadding.y));
        ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(0, 0, 0, 0));
        // The 2 is the Erection tab's index, as in the drawer's row of tabs.
        if (ui::button(text + "##chip", ImVec2(0, 48))) queue.push_back({UiOp::ToggleDrawerTab, 2});
        hover_text("Open the erection sequence");
        // Popped before the close button, which is thus drawn without the transparent fill; the
        // two style variables stay in force until both buttons are done.
        ImGui::PopStyleColor();
        ImGui::SameLine();
        const bool end = close_button("Show the whole model");
        record_hover("Show the whole model");
        if (end) queue.push_back({UiOp::EndErection});
        ImGui::PopStyleVar(2);
    }
    end_sheet();
}

void touch_help(const TouchRect& s, float bottom, float keyboard, bool& help_open) {
    const TouchRect r = touch_help_rect(s, bottom, keyboard, last_rect("m_toolbar"));
    ImGui::SetNextWindowPos(r.min);
    ImGui::SetNextWindowSize(ImVec2(r.max.x - r.min.x, r.max.y - r.min.y));
    // Lets the window be as small as touch_help_rect asks, where ImGui's normal minimum could
    // enlarge it. Begin reads the value, so it has to be pushed first.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));
    constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                        ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                        ImGuiWindowFlags_NoSavedSettings;
    // With "###" the id comes from the part after it alone, so the title can change without making
    // a new window.
    if (ImGui::Begin("Touch help###touch_help", nullptr, kFlags)) {
        const ImVec2 p = ImGui::GetWindowPos(), sz = ImGui::GetWindowSize();
        ui::record_area("touch_help", p, ImVec2(p.x + sz.x, p.y + sz.y));
        // Taken at the start of the row, before the title moves the cursor.
        const float row_x = ImGui::GetCursorPosX(), inner = ImGui::GetContentRegionAvail().x;
        {
            // Lasts until the closing brace, so the larger title font does not reach the close
            // button.
            FontScope title(17.0f, true);
            ImGui::AlignTextToFramePadding();
            ImGui::TextUnformatted("Touch help");
        }
        ui::record_text("Touch help");
        ImGui::SameLine(std::max(row_x + inner - 48.0f, ImGui::GetCursorPosX()));
        const bool close = close_button("Close help");
        record_hover("Close help");
        // The window is still finished in this frame; touch_panels skips it from the next one on.
        if (close) help_open = false;
        if (ImGui::BeginChild("##quick_start", ImVec2(0, 0))) touch_quick_start();
        // ImGui needs EndChild and End even when the matching Begin returned false.
        ImGui::EndChild();
    }
    ImGui::End();
    ImGui::PopStyleVar();
}
}  // namespace

// Opens no window of its own, so it can be drawn inside whichever one the caller has begun.
void touch_quick_start() {
    privacy_policy_link(true, false);
    ImGui::Dummy(ImVec2(0, 8));
    ui::label("Touch quick start", 0, 0, false, true);
    for (const char* line :
         {"Tap an object \xE2\x80\x94 Select it", "Double-tap an object \xE2\x80\x94 Select and frame it",
          "Double-tap empty space \xE2\x80\x94 Frame the entire model",
          "One-finger drag \xE2\x80\x94 Orbit around the touched point, else the surface near the centre",
          "Two-finger drag \xE2\x80\x94 Pan", "Pinch or spread \xE2\x80\x94 Zoom at the gesture center",
          "Start a new touch after pinching \xE2\x80\x94 Prevents accidental orbit jumps"})
        ui::label(line, 0, 0, true);
    ImGui::Dummy(ImVec2(0, 6));
    ui::label("Dimension", 0, 0, false, true);
    for (const char* line :
         {"Tap two points \xE2\x80\x94 Measure between them (points snap to corners, midpoints, edges and the centre "
          "of a hole)",
          "Hold a moment \xE2\x80\x94 A magnifier opens; slide to the exact spot and lift to place that point (first "
          "or second)",
          "Axis \xE2\x80\x94 Lock the second point to the X, Y or Z axis",
          "Measure along \xE2\x80\x94 With grids in the model, choose the grid whose X, Y and Z the dimension's legs "
          "and the axis lock follow",
          "Tap a dimension to select it, then Delete"})
        ui::label(line, 0, 0, true);
    ImGui::Dummy(ImVec2(0, 6));
    // The escapes are UTF-8 for the cross and for the three-bar sign that resembles the icon
    // painted by show_toolbar_button.
    ui::label(
        "Tap a toolbar button to use it. Display options, Tags and the Outliner are in the Windows menu. The "
        "\xC3\x97 at the bottom of the toolbar hides it; the \xE2\x89\xA1 at the top left of the screen brings it "
        "back.",
        ImGui::GetColorU32(ImGuiCol_TextDisabled), 0, true);
}

void touch_panels(const TouchFrameInputs& in, const TouchHosted& hosted, DrawerTab& drawer_tab, bool& help_open,
                  bool& help_shown, std::vector<UiAction>& queue) {
    const TouchRect& s = in.screen;
    // Lowest usable y above the keyboard, kept at least 120 points below the screen's top. On a
    // screen from 0 to 800, a 300-point keyboard gives 500; on one from 0 to 380, it gives 120
    // instead of 80.
    const float bottom = std::max(s.min.y + 120.0f, s.max.y - in.keyboard);
    if (in.model_open) {
        if (in.toolbar_collapsed) show_toolbar_button(s, queue);
        else toolbar(in, drawer_tab, queue);
    }
    // Does not depend on an open model, unlike the toolbar and the sheets.
    if (drawer_tab != DrawerTab::None) {
        const auto chosen = drawer(in, hosted, bottom, drawer_tab, queue);
        // Stores the new tab before the checks below read it. A queued close does not clear it
        // here, so the chip and the selection sheet stay hidden for the rest of this pass.
        drawer_tab = drawer_tab_after_header(drawer_tab, chosen, queue);
    }
    if (in.model_open && drawer_tab == DrawerTab::None) {
        if (in.chip) erection_chip(s, *in.chip, queue);
        // The selection and dimension sheets share the bottom of the screen, so the selection
        // gives way while the dimension tool is on.
        if (!in.toolbar.dimension_tool && in.selection)
            selection_sheet(in, hosted, bottom, last_rect("m_toolbar"), queue);
    }
    if (in.model_open && in.dimension) {
        dimension_sheet(in, queue);
        // The drawer does not hide the dimension sheet: a tap in the drawer raises it, so it goes back behind.
        ImGuiWindow* sheet = ImGui::FindWindowByName("m_dimension");
        // Looked up only while the drawer is open, as ImGui can still find a window that is no
        // longer drawn.
        ImGuiWindow* drawer_window = drawer_tab != DrawerTab::None ? ImGui::FindWindowByName("m_drawer") : nullptr;
        if (sheet && drawer_window &&
            ImGui::FindWindowDisplayIndex(drawer_window) > ImGui::FindWindowDisplayIndex(sheet))
            ImGui::BringWindowToDisplayBehind(drawer_window, sheet);
    }
    // The first pass with an open model shows the help unasked. Both flags belong to the caller,
    // who must keep help_shown between frames or the help would reopen each time.
    if (in.model_open && !help_shown) {
        help_shown = true;
        help_open = true;
    }
    // Comes last so that a flag set just above takes effect in this same pass.
    if (help_open) touch_help(s, bottom, in.keyboard, help_open);
}

}  // namespace kivoro::app
