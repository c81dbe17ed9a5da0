// Runs one screens panel in a real Dear ImGui context (fonts built, no
// renderer: the draw data is made and dropped) on a stepped clock, with the
// recorder attached, so tests click controls by label and read the texts a
// frame showed. Also small ModelBuilder fixtures for the panels.
// The test's own thread only (it owns the ImGui context). A label not shown
// is a null find and a click that returns false.
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kivoro/app/uikit/fonts.hpp"
#include "kivoro/app/uikit/icons.hpp"
#include "kivoro/app/uikit/ui.hpp"
#include "kivoro/app/viewer/viewer.hpp"
#include "kivoro/core/model/builder.hpp"
#include "kivoro/core/model/classify.hpp"
#include "kivoro/testing/imgui_context.hpp"

namespace kivoro::app::testing {

class PanelDriver {
public:
    explicit PanelDriver(float width = 420, float height = 900)
        : size_(width, height), gui_({.fonts = build_fonts, .display_size = size_}) {
        ImGuiIO& io = ImGui::GetIO();
        for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = k;
        // No GL here: icon pictures are left out.
        icon_cache().set_sink([](std::string_view, uint32_t, uint32_t, const uint8_t*) { return nullptr; });
        ui::set_recorder(&record_);
    }
    ~PanelDriver() { ui::set_recorder(nullptr); }
    PanelDriver(const PanelDriver&) = delete;
    PanelDriver& operator=(const PanelDriver&) = delete;

    // The panel drawn inside one full-size window each frame.
    std::function<void()> body;
    double now = 0.0;

    void frame(double dt = 1.0 / 60.0) {
        now += dt;
        record_.clear();
        gui_.window_frame("panel", body, static_cast<float>(dt),
                          ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i) frame();
    }
    const ui::FrameRecord& record() const { return record_; }
    const ui::RecordedWidget* find(std::string_view label) const { return record_.find(label); }
    const ui::RecordedWidget* find_id(std::string_view id) const {
        for (const auto& w : record_.widgets)
            if (w.id == id) return &w;
        return nullptr;
    }
    // The hover text recorded right after the widget labelled `label`.
    std::string tip(std::string_view label) const {
        for (size_t i = 0; i < record_.widgets.size(); ++i)
            if (record_.widgets[i].label == label && record_.widgets[i].kind != "tip") {
                for (size_t k = i + 1; k < record_.widgets.size(); ++k)
                    if (record_.widgets[k].kind == "tip") return record_.widgets[k].label;
                    else if (record_.widgets[k].kind != "label") break;
                return {};
            }
        return {};
    }
    size_t count(std::string_view kind) const {
        size_t n = 0;
        for (const auto& w : record_.widgets) n += w.kind == kind;
        return n;
    }
    // Moves over the widget's centre, presses and releases `button` there.
    bool click(std::string_view label, int button = 0) { return click_widget(find(label), button); }
    bool click_id(std::string_view id, int button = 0) { return click_widget(find_id(id), button); }
    bool click_widget(const ui::RecordedWidget* w, int button = 0) {
        if (!w || !w->enabled) return false;
        const ImVec2 c((w->rect[0] + w->rect[2]) * 0.5f, (w->rect[1] + w->rect[3]) * 0.5f);
        click_at(c, button);
        return true;
    }
    void click_at(ImVec2 c, int button = 0) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = c;
        frame();
        io.MouseDown[button] = true;
        frame();
        io.MouseDown[button] = false;
        frame();
        frame();  // what the click changed, drawn
    }
    void type(std::string_view text) {
        ImGui::GetIO().AddInputCharactersUTF8(std::string(text).c_str());
        frame();
    }
    void key(ImGuiKey k, bool shift = false) {
        ImGuiIO& io = ImGui::GetIO();
        io.KeyShift = shift;
        io.KeysDown[k] = true;
        frame();
        io.KeysDown[k] = false;
        io.KeyShift = false;
        frame();
    }

private:
    ImVec2 size_;
    kivoro::testing::GuiContext gui_;
    ui::FrameRecord record_;
};

// A tiny model built the reader's way: tags shown or hidden in the start
// scene "Kivoro", objects with node information and attribute dictionaries.
struct ModelFixture {
    core::ModelBuilder b{
        core::ModelIdentity{"fixture.skp", std::string(64, '0'), "", "", ""}, {0, 0, 0}, {"Model", "Kivoro"}, 1};
    uint32_t root;
    ModelFixture() {
        const uint32_t untagged = b.intern_tag("Untagged", std::nullopt, [](uint64_t) { return uint8_t{1}; });
        root = b.add_object("fixture", core::ObjectKind::Root, std::nullopt, untagged, untagged, std::nullopt, never());
    }
    static core::PerScene never() {
        return [](uint64_t) { return uint8_t{0}; };
    }
    uint32_t tag(const std::string& name, bool shown_in_start = true) {
        return b.intern_tag(name, std::nullopt,
                            [shown_in_start](uint64_t s) { return uint8_t(s == 0 || shown_in_start); });
    }
    // kind: "Member", "Plate" or "" (no classification).
    uint32_t object(const std::string& instance, std::optional<uint32_t> parent, uint32_t tag_index,
                    const std::string& kind = "", const std::string& definition = "",
                    std::vector<core::AttributeDictionary> dicts = {}) {
        if (!kind.empty()) dicts.push_back({"Gravlok", {{"SchemaType", "String", kind}}});
        core::NodeInfo info{std::to_string(next_id_++), "ComponentInstance", instance, definition,
                            b.tags()[tag_index].name,   std::move(dicts)};
        const uint32_t i = b.add_object(instance, core::ObjectKind::ComponentInstance, parent.value_or(root), tag_index,
                                        tag_index, std::move(info), never());
        const float x = static_cast<float>(i);
        b.add_part(
            i, 0, tag_index,
            {core::ModelVertex{{x, 0, 0}, {0, 0, 1}, {0, 0}}, core::ModelVertex{{x + 1, 0, 0}, {0, 0, 1}, {0, 0}},
             core::ModelVertex{{x, 1, 0}, {0, 0, 1}, {0, 0}}},
            {0, 1, 2});
        return i;
    }
    std::shared_ptr<Viewer> viewer() {
        b.add_material(core::Material{"Default", {0.7f, 0.7f, 0.7f, 1}, std::nullopt});
        core::ModelTables t = std::move(b).finish();
        core::flag_members_and_plates(t);
        return std::make_shared<Viewer>(Viewer::create(std::move(t)));
    }

private:
    int next_id_ = 1;
};

}  // namespace kivoro::app::testing
