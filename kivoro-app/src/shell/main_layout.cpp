// The layout of an open model: on the desktop a tool bar row, two side
// panels with splitters, floating windows and the 3D view in the centre; in
// touch mode the view fills the window and sheets lie over it, every sheet
// control queued as a UiAction and applied after the last sheet.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "kivoro/app/screens/style.hpp"
#include "kivoro/app/screens/ui.hpp"
#include "kivoro/app/shell/app.hpp"
#include "kivoro/app/shell/skp_window.hpp"
#include "kivoro/app/shell/texture_limit.hpp"
#include "kivoro/app/shell/ui_actions.hpp"
#include "kivoro/app/shell/viewer_host.hpp"
#include "kivoro/core/base/unicode.hpp"

namespace kivoro::app {
namespace {
constexpr ImGuiWindowFlags kFixed = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                    ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
constexpr ImGuiWindowFlags kSheet = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                    ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize;

void record_window(const char* id) {
    const ImVec2 p = ImGui::GetWindowPos(), s = ImGui::GetWindowSize();
    ui::record_area(id, p, ImVec2(p.x + s.x, p.y + s.y));
}

// A fixed side panel with a splitter of ours on its inner edge; returns its width.
template <class F>
float side_panel(const char* id, float& width, float default_width, float screen_w, float top, float bottom, bool left,
                 F&& body) {
    const float m = std::max(0.4f * screen_w, 120.0f);
    if (width < 0) width = std::min(m, default_width);
    width = std::clamp(width, 120.0f, m);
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
        if (ImGui::IsItemActive()) width += left ? ImGui::GetIO().MouseDelta.x : -ImGui::GetIO().MouseDelta.x;
    }
    ImGui::End();
    width = std::clamp(width, 120.0f, m);
    return width;
}

// The text after the last " / " of a document name, or the whole name.
std::string short_document_name(const std::string& name) {
    const size_t at = name.rfind(" / ");
    return at == std::string::npos ? name : name.substr(at + 3);
}

std::string member_label(const ShellViewer& v, uint32_t object) {
    const auto& objects = v.model().objects;
    if (object < objects.size() && !objects[object].name.empty()) return objects[object].name;
    return "Object " + std::to_string(object);
}
}  // namespace

SelectionActions App::selection_action_state() {
    SelectionActions a;
    if (!viewer || viewer->annotation_selected()) return a;
    const std::optional<uint32_t> focused = viewer->focused_object();
    if (focused) {
        if (auto g = viewer->grid_dimension_shown(*focused)) a.grid_dimension = *g ? ActionState::On : ActionState::Off;
        if (auto t = viewer->top_hole_dimension_shown(*focused))
            a.top_hole_dimension = *t ? ActionState::On : ActionState::Off;
    }
    if (viewer->isolated() || focused) a.isolate = viewer->isolated() ? ActionState::On : ActionState::Off;
    if (focused) {
        if (!texture_sink) texture_sink = gl_texture_sink();
        find_member_documents(member_documents, document, document_view, viewer->model().objects, texture_sink, *focused);
        a.has_document = member_documents.list && member_documents.object == *focused && !member_documents.list->empty();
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
    sync_texture_limit(viewer.get(), frame, tier_texture_limit(settings.tier));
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
        env.min = {min.x, min.y};
        env.max = {max.x, max.y};
        env.tier_index = static_cast<uint32_t>(std::min<uint64_t>(settings.tier, 3));
        env.tier = tier_settings(env.tier_index);
        env.save_annotations = [this] { save_annotations_if_dirty(); };
        viewer_host(env);
    }
    ImGui::End();
    ImGui::PopStyleVar(2);
}

void App::main_layout(ShellFrame& frame, float top) {
    if (touch_mode) touch_layout(frame);
    else desktop_layout(frame, top);
}

void App::desktop_layout(ShellFrame& frame, float top) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    const SelectionActions actions = selection_action_state();
    // Tool bar row.
    const float bar_h = ImGui::GetFrameHeight() + 12.0f;
    bool projects = false;
    ImGui::SetNextWindowPos(ImVec2(0, top));
    ImGui::SetNextWindowSize(ImVec2(display.x, bar_h));
    if (ImGui::Begin("tool_bar", nullptr, kFixed)) {
        record_window("tool_bar");
        projects = ui::button("Projects");
        ImGui::SameLine();
        if (ui::button(document ? "Document##doc" : "Document", ImVec2(0, 0), actions.has_document || document)) {
            if (document) {
                document.reset();
            } else {
                document = 0;
                document_view = DocumentView{};
            }
        }
        ImGui::SameLine();
        if (ui::button("Tags")) tags_open = !tags_open;
        ImGui::SameLine();
        if (ui::button("Model outliner")) outliner_open = !outliner_open;
        ImGui::SameLine();
        if (ui::button("Erection sequence")) erection_window_open = !erection_window_open;
        ImGui::SameLine();
        if (ui::button("Keyboard shortcuts")) shortcuts_open = !shortcuts_open;
        ImGui::SameLine();
        if (ui::button("Viewer help")) help_open = !help_open;
    }
    ImGui::End();
    if (projects) {
        viewer.reset();
        document.reset();
        drawer_tab = 255;
    }
    const float body_top = top + bar_h;
    float left_w = 0.0f, right_w = 0.0f;
    if (viewer && (tags_open || outliner_open)) {
        left_w = side_panel("left", panel_widths[0], 260.0f, display.x, body_top, display.y, true, [&] {
            if (tags_open && tags_summary_row("Tags")) tags_open = false;
            if (outliner_open && tags_summary_row("Model outliner")) outliner_open = false;
        });
    }
    // The narrow-screen check of the first desktop frame.
    if (!narrow_check_done) {
        narrow_check_done = true;
        if (display.x < 700.0f) shortcuts_open = false;
    }
    if (shortcuts_open) {
        ImGui::SetNextWindowSize(ImVec2(300, 0), ImGuiCond_FirstUseEver);
        if (ImGui::Begin("Keyboard shortcuts", &shortcuts_open, ImGuiWindowFlags_NoSavedSettings)) {
            record_window("Keyboard shortcuts");
            ui::label("Home: home view");
            ui::label("Shift+N/R/L/S/T/B/I: standard views");
        }
        ImGui::End();
    }
    // Document window (inside the main window: no second native window here).
    if (viewer && document_open_for_view()) {
        const DocumentImage& d = (*member_documents.list)[*document];
        const std::string title = member_label(*viewer, member_documents.object) + " \xC2\xB7 Document";
        const auto size = document_window_size.value_or(std::array<float, 2>{760, 600});
        ImGui::SetNextWindowSize(ImVec2(size[0], size[1]), ImGuiCond_Appearing);
        ImGui::SetNextWindowSizeConstraints(ImVec2(320, 240), ImVec2(FLT_MAX, FLT_MAX));
        bool open = true;
        if (ImGui::Begin((title + "###calvorin_kivoro_document").c_str(), &open, ImGuiWindowFlags_NoSavedSettings |
                                                                                   ImGuiWindowFlags_NoScrollbar |
                                                                                   ImGuiWindowFlags_NoScrollWithMouse)) {
            record_window("calvorin_kivoro_document");
            ui::record_text(title);
            const ImVec2 s = ImGui::GetWindowSize();
            document_window_size = std::array<float, 2>{s.x, s.y};
            ui::label(short_document_name(d.name));
            const ImVec2 a = ImGui::GetCursorScreenPos();
            const ImVec2 avail = ImGui::GetContentRegionAvail();
            const ImVec2 b(a.x + std::max(avail.x, 64.0f), a.y + std::max(avail.y, 64.0f));
            show_document_view({a, b}, d, document_view, 0.2f, frame_gesture(frame.input));
        }
        ImGui::End();
        if (!open) document.reset();
    }
    if (viewer) {
        right_w = side_panel("right", panel_widths[1], 280.0f, display.x, body_top, display.y, false, [&] {
            ui::label("Selection", 0, 18.0f, false, true);
            if (auto f = viewer->focused_object()) ui::label(member_label(*viewer, *f));
            else ui::label("Nothing selected");
        });
    }
    if (viewer && erection_window_open) {
        ImGui::SetNextWindowSize(ImVec2(330, 0), ImGuiCond_FirstUseEver);
        if (ImGui::Begin("Erection sequence", &erection_window_open, ImGuiWindowFlags_NoSavedSettings)) {
            record_window("Erection sequence");
            ui::label("Erection sequence");
        }
        ImGui::End();
    }
    if (help_open) {
        ImGui::SetNextWindowSize(ImVec2(420, 0), ImGuiCond_FirstUseEver);
        if (ImGui::Begin("Viewer help", &help_open, ImGuiWindowFlags_NoSavedSettings)) {
            record_window("Viewer help");
            ui::label("Drag to orbit, right-drag to pan, wheel to zoom.", 0, 0, true);
        }
        ImGui::End();
    }
    skp_request_window(*this, frame);
    if (viewer) central_view(frame, ImVec2(left_w, body_top), ImVec2(display.x - right_w, display.y));
}

void App::touch_layout(ShellFrame& frame) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    const TouchRect screen{{0, 0}, display};
    const float bottom = usable_bottom(screen);
    const float w = display.x, h = bottom;
    central_view(frame, ImVec2(0, 0), display);
    const SelectionActions actions = selection_action_state();

    // Sheets draw in the dark visuals with light-grey static text; the style is put back at the end.
    ImGuiStyle& style = ImGui::GetStyle();
    const ImGuiStyle saved = style;
    ImGui::StyleColorsDark(&style);
    style.Colors[ImGuiCol_Text] = ImGui::ColorConvertU32ToFloat4(IM_COL32(214, 214, 214, 255));
    const FrameLook look = sheet_frame(false);
    auto begin_sheet = [&](const char* id, bool compact) {
        const FrameLook f = compact ? sheet_frame(true) : look;
        ImGui::PushStyleColor(ImGuiCol_WindowBg, f.fill);
        ImGui::PushStyleColor(ImGuiCol_Border, f.stroke);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, f.radius);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, f.stroke_width);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, f.margin_min);
        const bool shown = ImGui::Begin(id, nullptr, kSheet);
        if (shown) record_window(id);
        return shown;
    };
    auto end_sheet = [] {
        ImGui::End();
        ImGui::PopStyleVar(3);
        ImGui::PopStyleColor(2);
    };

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
            const float gap = (display.x - 98 - 10) - (10 + 48 + 10);
            if (gap > 40.0f) {
                const std::string name = short_document_name(d.name);
                ImGui::SetCursorScreenPos(ImVec2(68, 22));
                ImGui::PushTextWrapPos(display.x - 108);
                ui::label(name, IM_COL32(220, 220, 220, 255), 15.0f);
                ImGui::PopTextWrapPos();
            }
        }
        ImGui::End();
        ImGui::PopStyleVar(2);
        ImGui::PopStyleColor();
        if (close) document.reset();
        style = saved;
        return;
    }

    std::vector<UiAction> queue;
    // Tool bar.
    if (settings.mobile_toolbar_collapsed) {
        ImGui::SetNextWindowPos(ImVec2(10, 10));
        if (begin_sheet("m_toolbar_show", true))
            if (ui::button("Show toolbar")) queue.push_back({UiOp::ShowToolbar});
        end_sheet();
    } else {
        std::vector<TouchRect> obstacles;
        if (drawer_tab != 255) obstacles.push_back(drawer_rect(screen, display.y));
        for (const char* id : {"m_selection", "m_dimension"})
            if (auto r = visible_area_rect(id)) obstacles.push_back({r->min, r->max});
        const int columns = toolbar_columns(screen, obstacles);
        ImGui::SetNextWindowPos(ImVec2(10, 10));
        if (begin_sheet("m_toolbar", false)) {
            struct Item {
                const char* label;
                UiAction action;
            } items[] = {{"Projects", {UiOp::CloseProject}},
                         {"Select / orbit", {UiOp::SelectTool}},
                         {"Dimension", {UiOp::ToggleDimensionTool}},
                         {"Clear selection", {UiOp::ClearSelection}},
                         {"Search model", {UiOp::SearchModel}},
                         {"Frame entire model", {UiOp::FrameAll}},
                         {"Home view", {UiOp::GoHome}},
                         {"Tags", {UiOp::ToggleDrawerTab, 0}},
                         {"Outliner", {UiOp::ToggleDrawerTab, 1}},
                         {"Erection sequence", {UiOp::ToggleDrawerTab, 2}},
                         {"Highlights on top", {UiOp::ToggleHighlightsOnTop}},
                         {"Help", {UiOp::ToggleHelp}},
                         {"Hide toolbar", {UiOp::HideToolbar}}};
            int i = 0;
            for (const auto& item : items) {
                if (i % columns != 0) ImGui::SameLine();
                if (ui::button(item.label)) queue.push_back(item.action);
                ++i;
            }
        }
        end_sheet();
    }
    // Drawer.
    if (drawer_tab != 255) {
        const TouchRect d = drawer_rect(screen, bottom);
        ImGui::SetNextWindowPos(d.min);
        ImGui::SetNextWindowSize(ImVec2(d.max.x - d.min.x, d.max.y - d.min.y));
        ImGui::PushStyleColor(ImGuiCol_WindowBg, look.fill);
        ImGui::PushStyleColor(ImGuiCol_Border, look.stroke);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, look.radius);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, look.stroke_width);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, look.margin_min);
        if (ImGui::Begin("m_drawer", nullptr, kFixed & ~ImGuiWindowFlags_NoBringToFrontOnFocus)) {
            record_window("m_drawer");
            static const char* kTabs[] = {"Tags", "Outliner", "Erection"};
            for (uint8_t t = 0; t < 3; ++t) {
                if (t) ImGui::SameLine();
                if (ui::button(std::string(kTabs[t]) + "##tab", ImVec2(0, 0), true) && t != drawer_tab) {
                    const bool closing = std::any_of(queue.begin(), queue.end(), [](const UiAction& a) { return a.op == UiOp::CloseDrawer; });
                    if (!closing) drawer_tab = t;
                }
            }
            ImGui::SameLine();
            if (ui::button("Close")) queue.push_back({UiOp::CloseDrawer});
            ui::label(drawer_tab < 3 ? kTabs[drawer_tab] : "", 0, 18.0f, false, true);
        }
        end_sheet();
    }
    // Selection sheet.
    if (viewer && !viewer->dimension_tool_on()) {
        if (auto f = viewer->focused_object(); f && !viewer->annotation_selected()) {
            const auto& objects = viewer->model().objects;
            const bool plate = *f < objects.size() && objects[*f].plate;
            const bool member = *f < objects.size() && objects[*f].member;
            const std::string title = plate ? "Plate" : member ? "Member" : "Model entity";
            const float ws = std::min(w - 20.0f, 520.0f);
            const bool beside = is_landscape_phone(w, display.y);
            const auto t = visible_area_rect("m_toolbar");
            float width = ws;
            if (t && beside && (w - 10) - (t->max.x + 10) >= 240.0f) {
                width = std::min(ws, (w - 10) - (t->max.x + 10));
                ImGui::SetNextWindowPos(ImVec2(w - 10, h - 10), ImGuiCond_Always, ImVec2(1, 1));
            } else {
                ImGui::SetNextWindowPos(ImVec2(w * 0.5f, h - 10), ImGuiCond_Always, ImVec2(0.5f, 1));
            }
            ImGui::SetNextWindowSize(ImVec2(width, 0));
            if (begin_sheet("m_selection", false)) {
                ui::label(title, 0, 16.0f, false, true);
                ui::label(member_label(*viewer, *f));
                if (actions.has_document && ui::button("Document")) queue.push_back({UiOp::OpenDocument});
                if (actions.isolate != ActionState::NotApplicable) {
                    ImGui::SameLine();
                    if (ui::button(actions.isolate == ActionState::On ? "Show everything again" : "Isolate"))
                        queue.push_back({UiOp::ToggleIsolate});
                }
                ImGui::SameLine();
                if (ui::button("Frame")) queue.push_back({UiOp::ZoomToSelection});
                ImGui::SameLine();
                if (ui::button(selection_details ? "Hide details" : "Details")) queue.push_back({UiOp::ToggleSelectionDetails});
            }
            end_sheet();
        }
    }
    // Touch help, once per user automatically.
    if (!settings.touch_help_shown) {
        settings.touch_help_shown = true;
        help_open = true;
    }
    if (help_open) {
        const auto t = visible_area_rect("m_toolbar");
        const float l = t ? std::min(t->max.x + 10.0f, w - 200.0f) : 0.0f;
        ImGui::SetNextWindowPos(ImVec2((w + l) * 0.5f, h * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
        ImGui::SetNextWindowSize(ImVec2(std::max(std::min(w - l - 20.0f, 460.0f), 1.0f), std::max(std::min(h - 60.0f, 420.0f), 1.0f)));
        if (ImGui::Begin("Touch help###touch_help", &help_open,
                         ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings)) {
            record_window("touch_help");
            ui::label("Drag with one finger to orbit, two to pan, pinch to zoom. Tap a part to select it.", 0, 0, true);
        }
        ImGui::End();
    }
    apply_ui_actions(*this, queue);
    if (!viewer) document.reset();
    style = saved;
}

}  // namespace kivoro::app
