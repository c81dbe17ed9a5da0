// The layout of an open model: on the desktop a tool bar row, two side
// panels with splitters, floating windows and the 3D view in the centre; in
// touch mode the view fills the window and sheets lie over it, every sheet
// control queued as a UiAction and applied after the last sheet.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "kivoro/app/screens/erection.hpp"
#include "kivoro/app/screens/touch_layout.hpp"
#include "kivoro/app/screens/document_window.hpp"
#include "kivoro/app/uikit/fonts.hpp"
#include "kivoro/app/uikit/style.hpp"
#include "kivoro/app/uikit/ui.hpp"
#include "kivoro/app/shell/app.hpp"
#include "kivoro/app/shell/skp_window.hpp"
#include "kivoro/app/viewer_panel/texture_limit.hpp"
#include "kivoro/app/shell/desktop_panels.hpp"
#include "kivoro/app/viewer_panel/viewer_panel.hpp"
#include "kivoro/app/shell/ui_actions.hpp"
#include "kivoro/app/viewer_panel/viewer_host.hpp"
#include "kivoro/core/base/unicode.hpp"

namespace kivoro::app {
namespace {
constexpr ImGuiWindowFlags kFixed = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                    ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;

void record_window(const char* id) {
    const ImVec2 p = ImGui::GetWindowPos(), s = ImGui::GetWindowSize();
    ui::record_area(id, p, ImVec2(p.x + s.x, p.y + s.y));
}

// A fixed side panel with a splitter of ours on its inner edge; returns its
// width. `width` is the width asked for (the default until the splitter is
// dragged): a narrow window shows less of it but does not change it, so the
// panel comes back whole when the window grows again.
template <class F>
float side_panel(const char* id, float& wanted, float default_width, float screen_w, float top, float bottom, bool left,
                 F&& body) {
    const float m = std::max(0.4f * screen_w, 120.0f);
    if (wanted < 0) wanted = default_width;
    float width = std::clamp(wanted, 120.0f, m);
    const float x = left ? 0.0f : screen_w - width;
    ImGui::SetNextWindowPos(ImVec2(x, top));
    ImGui::SetNextWindowSize(ImVec2(width, std::max(bottom - top, 1.0f)));
    if (ImGui::Begin(id, nullptr, kFixed)) {
        record_window(id);
        body();
        // The splitter: a 6-point strip on the inner edge.
        const float sx = left ? x + width - 6.0f : x;
        ImGui::SetCursorScreenPos(ImVec2(sx, top));
        ImGui::InvisibleButton((std::string("##split_") + id).c_str(), ImVec2(6.0f, std::max(bottom - top, 1.0f)));
        if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
        if (ImGui::IsItemActive())
            wanted = std::clamp(width + (left ? ImGui::GetIO().MouseDelta.x : -ImGui::GetIO().MouseDelta.x), 120.0f, m);
    }
    ImGui::End();
    return width;
}

// The text after the last " / " of a document name, or the whole name.
std::string short_document_name(const std::string& name) {
    const size_t at = name.rfind(" / ");
    return at == std::string::npos ? name : name.substr(at + 3);
}

// The parts of the touch view that the tool bar (when it was shown in the last
// frame) and an open drawer cover: left, right, top, bottom. Top stays 0.
std::array<float, 4> touch_view_insets(const TouchRect& screen, DrawerTab drawer_tab) {
    std::array<float, 4> insets{};
    if (visible_area_rect("m_toolbar")) insets[0] = toolbar_view_inset(screen);
    if (drawer_tab != DrawerTab::None) {
        const auto [right, bottom] = drawer_view_inset(screen);
        insets[1] = right;
        insets[3] = bottom;
    }
    return insets;
}

std::string member_label(const ShellViewer& v, uint32_t object) {
    const auto& objects = v.model().objects;
    if (object < objects.size() && !objects[object].name.empty()) return objects[object].name;
    return "Object " + std::to_string(object);
}
}  // namespace

SelectionActions App::selection_action_state() {
    SelectionActions a;
    ViewerPanel* panel = viewer_panel(*this);
    if (!panel) return a;
    const bool annotation = panel->annotation_selected();
    const std::optional<uint32_t> focused = annotation ? std::nullopt : panel->focused_object();
    if (!focused) close_member_document(member_documents, document);
    if (annotation) return a;
    if (focused) {
        if (auto g = panel->grid_dimension_shown(*focused)) a.grid_dimension = *g ? ActionState::On : ActionState::Off;
        if (auto t = panel->top_hole_dimension_shown(*focused))
            a.top_hole_dimension = *t ? ActionState::On : ActionState::Off;
    }
    if (panel->isolated() || focused) a.isolate = panel->isolated() ? ActionState::On : ActionState::Off;
    if (focused) {
        if (!texture_sink) texture_sink = gl_texture_sink();
        find_member_documents(member_documents, document, document_view, viewer->shared_model(), texture_sink, *focused,
                              document_search, services.repaint);
        a.has_document = member_documents.list && member_documents.object == *focused &&
                         !member_documents.list->empty();
    }
    return a;
}

bool App::document_open_for_view() {
    if (!document) return false;
    if (!member_documents.list || *document >= member_documents.list->size()) {
        document.reset();
        return false;
    }
    return true;
}

void App::central_view(ShellFrame& frame, ImVec2 min, ImVec2 max) {
    sync_texture_limit(viewer.get(), frame, tier_texture_limit(chosen_tier(settings)));
    ImGui::SetNextWindowPos(min);
    ImGui::SetNextWindowSize(ImVec2(std::max(max.x - min.x, 1.0f), std::max(max.y - min.y, 1.0f)));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    if (ImGui::Begin("central", nullptr, kFixed)) {
        ui::record_area("viewer", min, max);
        ViewerHostEnv env;
        env.viewer = viewer.get();
        env.settings = &settings;
        env.frame = &frame;
        env.touch_mode = touch_mode;
        env.hide = touch_mode && document_open_for_view();
        if (touch_mode) env.insets = touch_view_insets(TouchRect{min, max}, drawer_tab);
        env.min = {min.x, min.y};
        env.max = {max.x, max.y};
        env.tier_index = chosen_tier(settings);
        env.tier = tier_settings(env.tier_index);
        env.save_annotations = [this] { save_annotations_if_dirty(); };
        env.show_frame_stats = perf_counter;
        env.dimension_window = &panels.dimension_window;
        env.auto_quality = &auto_quality_of(*this);
        viewer_host(env);
    }
    ImGui::End();
    ImGui::PopStyleVar(2);
}

void App::main_layout(ShellFrame& frame, float top) {
    if (touch_mode) touch_layout(frame);
    else desktop_layout(frame, top);
    comment_window_for(*this, frame);
}

void App::desktop_layout(ShellFrame& frame, float top) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    // Tool bar row; its actions apply before the panels below draw.
    const float bar_h = desktop_tool_bar(*this, top, display.x);
    tick_viewer_panels(*this, frame);
    const float body_top = top + bar_h;
    float left_w = 0.0f, right_w = 0.0f;
    if (viewer && (windows.tags || windows.outliner)) {
        left_w = side_panel("left", panel_widths[0], 260.0f, display.x, body_top, display.y, true,
                            [&] { desktop_left_panes(*this, frame); });
    }
    // The narrow-screen check of the first desktop frame.
    if (!narrow_check_done) {
        narrow_check_done = true;
        if (display.x < 700.0f) windows.keyboard = false;
    }
    // Document window (inside the main window: no second native window here).
    if (viewer && document_open_for_view()) {
        const DocumentImage& d = (*member_documents.list)[*document];
        const std::string title = member_label(*viewer, member_documents.object) + " \xC2\xB7 Document";
        const auto size = document_window_size.value_or(std::array<float, 2>{760, 600});
        ImGui::SetNextWindowSize(ImVec2(size[0], size[1]), ImGuiCond_Appearing);
        ImGui::SetNextWindowPos(ImVec2(left_w + 20.0f, body_top + 20.0f), ImGuiCond_Appearing);  // below the tool bar
        ImGui::SetNextWindowSizeConstraints(ImVec2(320, 240), ImVec2(FLT_MAX, FLT_MAX));
        bool open = true;
        if (ImGui::Begin(
                (title + "###calvorin_kivoro_document").c_str(), &open,
                ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse)) {
            record_window("calvorin_kivoro_document");
            ui::record_text(title);
            const ImVec2 s = ImGui::GetWindowSize();
            document_window_size = std::array<float, 2>{s.x, s.y};
            if (plan_view_area(d, document_view, true, 0.2f, frame_gesture(frame.input))) open = false;
        }
        ImGui::End();
        if (!open) document.reset();
    }
    if (viewer) {
        right_w = side_panel("right", panel_widths[1], 280.0f, display.x, body_top, display.y, false,
                             [&] { desktop_inspector(*this); });
    }
    if (viewer) desktop_erection_window(*this, frame, ImVec2(left_w, body_top), ImVec2(display.x - right_w, display.y));
    desktop_help_windows(*this, frame);
    skp_request_window(*this, frame);
    if (viewer) central_view(frame, ImVec2(left_w, body_top), ImVec2(display.x - right_w, display.y));
}

namespace {
// The touch panels over the view: what they read, the panels the shell's
// records feed, and the actions they queue.
void touch_panels_pass(App& app, ShellFrame& frame, const TouchRect& screen, const SelectionActions& actions,
                       std::vector<UiAction>& queue) {
    auto& viewer = app.viewer;
    Settings& settings = app.settings;
    Viewer* full = viewer ? viewer->open_viewer() : nullptr;
    const double now = frame.input.time;
    TouchFrameInputs in;
    in.screen = screen;
    in.model_open = viewer != nullptr;
    in.toolbar_collapsed = settings.mobile_toolbar_collapsed;
    in.toolbar.help_open = app.windows.help;
    in.toolbar.dimension_tool = full && full->dimension_tool;
    in.tools = tool_state(actions);
    in.selection_details = app.selection_details;
    in.menu.show_edges = settings.show_edges;
    in.menu.show_shadows = settings.show_shadows;
    in.menu.tier = chosen_tier(settings);
    in.menu.auto_quality = settings.auto_quality;
    in.menu.tier_above_low = chosen_tier(settings) != Tier::Low;
    in.menu.signed_in = app.session.has_value();
    if (full) {
        in.toolbar = touch_toolbar_state(*full, app.windows.help);
        in.selection = selection_sheet_text(*full);
        in.selection_tall = selection_sheet_tall(*full, app.selection_details);
        // The dimension sheet steps aside during a touch hold (the loupe) and while the view walks.
        if (full->dimension_tool && !full->hold_drag_active && !walking(*full))
            in.dimension = dimension_sheet_state(*full);
        in.chip = erection_chip_text(*full);
        in.menu.show_dimensions = full->dimensions_shown;
        in.menu.has_dimensions = !full->dimensions.empty();
    }
    TouchHosted hosted;
    if (full) {
        if (app.outliner_search_focus && app.drawer_tab == DrawerTab::Outliner) {
            app.panels.outliner.focus_search = true;
            app.outliner_search_focus = false;
        }
        hosted.drawer_sheet = [&, full](DrawerTab tab) {
            if (tab == DrawerTab::Tags) {
                tags_filter(*full, app.panels.tags, true);
            } else if (tab == DrawerTab::Outliner) {
                const OutlinerRequests r = model_outliner(*full, app.panels.outliner, now, true);
                if (r.repaint_after) frame.repaint.request_after(*r.repaint_after);
            } else if (tab == DrawerTab::Erection) {
                erection_panel(*full, now, true);
            }
        };
        hosted.inspector = [&, full](std::vector<UiAction>& q) {
            InspectorRequests r = selection_inspector(*full, in.tools, true);
            if (r.open_document) q.push_back({UiOp::OpenDocument});
            if (r.toast) app.toast.set(std::move(*r.toast));
        };
    }
    touch_panels(in, hosted, app.drawer_tab, app.windows.help, settings.touch_help_shown, queue);
}

// The document's name centred in the gap between the sheet's buttons, on one line cut to it.
void document_sheet_name(const DocumentImage& d, float display_w) {
    const float left = 10 + 48 + 10, right = display_w - 98 - 10, gap = right - left;
    if (gap <= 40.0f) return;
    ImFont* font = font_for(15.0f);
    auto width = [&](std::string_view t) {
        return font->CalcTextSizeA(15.0f, FLT_MAX, 0, t.data(), t.data() + t.size()).x;
    };
    const std::string name = truncate_to_width(short_document_name(d.name), gap, width);
    const ImVec2 size(width(name), font->CalcTextSizeA(15.0f, FLT_MAX, 0, "0").y);
    ImGui::SetCursorScreenPos(ImVec2(std::round(left + (gap - size.x) / 2), std::round(34 - size.y / 2)));
    ui::label(name, IM_COL32(220, 220, 220, 255), 15.0f);
}

}  // namespace

void App::touch_layout(ShellFrame& frame) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    const TouchRect screen{{0, 0}, display};
    central_view(frame, ImVec2(0, 0), display);
    const SelectionActions actions = selection_action_state();

    // Sheets draw in the dark visuals with light-grey static text; the style is put back at the end.
    ImGuiStyle& style = ImGui::GetStyle();
    const ImGuiStyle saved = style;
    ImGui::StyleColorsDark(&style);
    style.Colors[ImGuiCol_Text] = ImGui::ColorConvertU32ToFloat4(IM_COL32(214, 214, 214, 255));

    if (document_open_for_view()) {
        const DocumentImage& d = (*member_documents.list)[*document];
        const FrameLook f = document_sheet_frame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(display);
        ImGui::PushStyleColor(ImGuiCol_WindowBg, f.fill);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
        bool close = frame.input.presses(Key::Escape) > 0;
        if (ImGui::Begin("m_doc", nullptr, kFixed & ~ImGuiWindowFlags_NoBringToFrontOnFocus)) {
            record_window("m_doc");
            show_document_view({ImVec2(0, 0), display}, d, document_view, 1.0f, frame_gesture(frame.input));
            ImGui::SetCursorScreenPos(ImVec2(10, 10));
            if (close_button("Close document")) close = true;
            ImGui::SetCursorScreenPos(ImVec2(display.x - 98, 10));
            if (ui::button("Fit", ImVec2(88, 48))) document_view = DocumentView{};
            document_sheet_name(d, display.x);
        }
        ImGui::End();
        ImGui::PopStyleVar(2);
        ImGui::PopStyleColor();
        if (close) document.reset();
        style = saved;
        return;
    }

    std::vector<UiAction> queue;
    touch_panels_pass(*this, frame, screen, actions, queue);
    apply_ui_actions(*this, queue);
    tick_viewer_panels(*this, frame);  // a running erection playback steps on, as on the desktop
    style = saved;
}

}  // namespace kivoro::app
