// The four drop-down menus of the two tool bars. The desktop ones (standard
// views, windows) change the viewer and the window toggles directly; the
// touch ones (standard views, main menu) are content functions over copied
// values that append UiActions, applied by the shell after the frame. Every
// button entry closes the menu it is drawn in (ImGui::CloseCurrentPopup).
// UI thread only (Dear ImGui). Nothing fails.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <vector>

#include "kivoro/app/screens/ui_action.hpp"
#include "kivoro/app/store/tier.hpp"
#include "kivoro/app/viewer/viewer.hpp"

namespace kivoro::app {

// The application's window switches (held by the shell for the run).
struct WindowToggles {
    bool tags = true;
    bool outliner = true;
    bool erection = false;
    bool keyboard = true;
    bool help = false;
    bool screenshot = false;  // a presentation screenshot is wanted
    bool operator==(const WindowToggles&) const = default;
};
// "Reset window layout": Tags, Outliner and Keyboard shortcuts shown, the others hidden.
void reset_window_layout(WindowToggles& windows);

// Standard views in menu order (the order of StandardView).
inline constexpr const char* kStandardViews[7] = {"North", "East", "West", "South", "Top", "Bottom", "Iso"};
inline constexpr char kStandardViewKeys[7] = {'N', 'R', 'L', 'S', 'T', 'B', 'I'};

// Starts an empty comment unless one is being written or waits to be placed.
void start_comment(Viewer& viewer);

// Desktop: the heading and the two-column grid "std_views"; a click sets the view.
void standard_views_popup(Viewer& viewer);
void standard_views_menu(Viewer& viewer);
// Desktop: the window check boxes and buttons; `viewer` may be null (no comment entry effect).
void windows_menu(WindowToggles& windows, Viewer* viewer);

// What the touch main menu shows, copied before the frame.
struct TouchMenuValues {
    bool show_edges = true;
    bool show_shadows = true;
    Tier tier = Tier::High;
    bool auto_quality = true;
    bool show_dimensions = true;
    bool tier_above_low = true;
    bool has_dimensions = false;
    bool signed_in = false;
};
// The main menu's content height before its first measurement.
inline constexpr float kMainMenuFirstHeight = 480.0f;

// Touch: "Frame entire model" and the grid "m_std_views" (`screen_height` limits the menu).
void touch_views_popup(float screen_height, std::vector<UiAction>& actions);
void touch_standard_views(std::vector<UiAction>& actions);
// Touch: the main menu's scroll area at most `available_height` − 20 high;
// `content_height` (held by the caller, kMainMenuFirstHeight at first) gets
// the measured height of the content, for placing the menu next frame.
void touch_main_menu_popup(float available_height, const TouchMenuValues& values, std::vector<UiAction>& actions,
                           float& content_height);
void main_menu(const TouchMenuValues& values, std::vector<UiAction>& actions);
void touch_quality_row(Tier tier, std::vector<UiAction>& actions);

}  // namespace kivoro::app
