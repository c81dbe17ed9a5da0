// Selection through the chain (Ctrl for field welds), isolate, and the
// field-weld marks that follow the selection.
#include <algorithm>
#include <cstdio>

#include "kivoro/app/viewer/viewer.hpp"
#include "kivoro/core/base/unicode.hpp"

namespace kivoro::app {

std::optional<core::PickHit> Viewer::pick_at(float x, float y, float aspect) const {
    const CameraRay ray = camera.screen_ray(x, y, aspect);
    return cast(ray.origin, ray.direction);
}

void Viewer::click_select(float x, float y, float aspect, bool cycle, bool ctrl) {
    const auto hit = pick_at(x, y, aspect);
    select_from_pick(hit.has_value(), hit ? hit->part : 0, cycle, ctrl);
}

size_t Viewer::select_object(uint32_t object) {
    const auto& m = model();
    redraw = 1;
    if (object >= m.objects.size()) return selection.size();
    std::vector<uint32_t> chain;
    for (std::optional<uint32_t> o = object; o; o = m.objects[*o].parent)
        if (m.objects[*o].info) chain.push_back(*o);
    std::reverse(chain.begin(), chain.end());
    const auto at = std::find(chain.begin(), chain.end(), object);
    focused = at == chain.end() ? 0 : static_cast<size_t>(at - chain.begin());
    selection = std::move(chain);
    return selection.size();
}

void Viewer::select_from_pick(bool hit, uint32_t part, bool cycle, bool ctrl) {
    const auto& m = model();
    if (highlights_on_top_saved) {
        highlights_on_top = *highlights_on_top_saved;
        highlights_on_top_saved.reset();
    }
    selected_comment.reset();
    redraw = 1;
    if (!hit || part >= m.parts.size()) {
        selection.clear();
        focused = 0;
        return;
    }
    selected_dimension.reset();
    const uint32_t object = m.parts[part].object;
    if (const auto weld = enclosing_field_weld(object); weld && field_welds_shown) {
        if (!ctrl) {
            weld_selection.clear();
            select_object(*weld);
            return;
        }
        if (weld_selection.empty())
            if (auto f = focused_object())
                if (auto held = enclosing_field_weld(*f)) weld_selection.push_back(*held);
        const auto at = std::find(weld_selection.begin(), weld_selection.end(), *weld);
        if (at != weld_selection.end()) {
            weld_selection.erase(at);
            if (weld_selection.empty()) {
                selection.clear();
                focused = 0;
            } else {
                // The mark goes to the welds still listed: focus the last of them.
                select_object(weld_selection.back());
            }
            return;
        }
        weld_selection.push_back(*weld);
        select_object(*weld);
        return;
    }
    weld_selection.clear();
    std::vector<uint32_t> chain = core::selection_chain(m, object, m.parts[part].tag);
    if (chain.empty()) {
        selection.clear();
        focused = 0;
        return;
    }
    if (cycle && chain == selection) {
        focused = static_cast<size_t>(core::next_selection_level(m, chain, focused, true));
        return;
    }
    size_t pick = 0;
    bool found = false;
    for (size_t i = 0; i < chain.size() && !found; ++i)
        if (m.objects[chain[i]].member) pick = i, found = true;
    for (size_t i = 0; i < chain.size() && !found; ++i)
        if (m.objects[chain[i]].plate) pick = i, found = true;
    selection = std::move(chain);
    focused = pick;
}

void Viewer::clear_selection() {
    selection.clear();
    weld_selection.clear();
    selected_dimension.reset();
    selected_comment.reset();
    focused = 0;
    redraw = 1;
}

Toast Viewer::toggle_isolate() {
    if (isolated) {
        isolated.reset();
        refresh_visibility();
        return {"Showing everything again.", 3, false};
    }
    const auto f = focused_object();
    if (!f) return {"Select a part first, then isolate it.", 4, true};
    const std::string label = core::object_label(model(), *f);
    isolated = *f;
    refresh_visibility();
    return {"Isolated " + label + ". Everything else is hidden.", 3, false};
}

// ---- Field welds ----

uint64_t fnv1a_utf16(std::string_view text) {
    uint64_t h = 14695981039346656037ull;
    auto unit = [&](uint32_t u) {
        h ^= u & 0xFFFF;
        h *= 1099511628211ull;
    };
    for (size_t pos = 0; pos < text.size();) {
        const char32_t cp = core::unicode::next_code_point(text, pos);
        if (cp > 0xFFFF) {
            const uint32_t v = static_cast<uint32_t>(cp) - 0x10000;
            unit(0xD800 + (v >> 10));
            unit(0xDC00 + (v & 0x3FF));
        } else {
            unit(static_cast<uint32_t>(cp));
        }
    }
    return h;
}

std::optional<std::string> field_weld_key(const Viewer& viewer, uint32_t object) {
    const auto& m = viewer.model();
    if (object >= m.objects.size() || !m.objects[object].info) return std::nullopt;
    const std::string id = core::unicode::trim(m.objects[object].info->persistent_id);
    if (id.empty()) return std::nullopt;
    std::string key = core::unicode::trim(m.code);
    if (key.empty()) key = core::unicode::trim(m.source_name);
    if (key.empty()) return std::nullopt;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(fnv1a_utf16(key + "\n" + id)));
    return std::string(hex);
}

std::optional<uint32_t> Viewer::enclosing_field_weld(uint32_t object) const {
    const auto& m = model();
    if (field_welds.empty() || object >= m.objects.size()) return std::nullopt;
    for (uint32_t w : field_welds)
        for (std::optional<uint32_t> o = object; o; o = m.objects[*o].parent)
            if (*o == w) return w;
    return std::nullopt;
}

bool Viewer::is_field_weld(uint32_t object) const { return enclosing_field_weld(object).has_value(); }

bool Viewer::is_weld_done(uint32_t object) const {
    if (done_welds.empty()) return false;  // a model's first opening: no key to make for each weld
    const auto key = field_weld_key(*this, object);
    return key && done_welds.count(*key) != 0;
}

std::vector<uint32_t> Viewer::welds_to_mark() const {
    if (!weld_selection.empty()) return weld_selection;
    if (auto f = focused_object())
        if (auto w = enclosing_field_weld(*f)) return {*w};
    return {};
}

void Viewer::set_welds_done(const std::vector<uint32_t>& objects, bool done) {
    for (uint32_t o : objects) {
        const auto key = field_weld_key(*this, o);
        if (!key) continue;
        if (done) done_welds.insert(*key);
        else done_welds.erase(*key);
    }
    welds_changed = true;
    redraw = 1;
}

void Viewer::toggle_field_welds_shown() {
    field_welds_shown = !field_welds_shown;
    refresh_visibility();
    redraw = 1;
}

}  // namespace kivoro::app
