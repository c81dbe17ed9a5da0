// The selection inspector (what is selected: a dimension, a comment or a
// model object, with its attributes, the field-weld mark, the containing
// chain and "Zoom to" / "Clear") and the selection action bar (Document,
// grid dimension, top-hole dimension, isolate). Both draw from the Viewer
// and hand back what the shell applies (the document view, the toast).
// UI thread only (Dear ImGui). Nothing fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kivoro/app/viewer/toast.hpp"
#include "kivoro/app/viewer/viewer.hpp"

namespace kivoro::app {

// A selection action's state: not applicable to the focused object, or
// applicable and off (absent, available) or on (present, in force).
enum class ActionState : uint8_t { NotApplicable, Off, On };

// The focused object's tool states: whether it has a document; its grid
// dimension, top hole dimension and isolation.
struct SelectionToolState {
    bool document = false;
    ActionState grid = ActionState::NotApplicable, top_hole = ActionState::NotApplicable,
                isolate = ActionState::NotApplicable;
    bool any() const {
        return document || grid != ActionState::NotApplicable || top_hole != ActionState::NotApplicable ||
               isolate != ActionState::NotApplicable;
    }
};

// Click bits of the action bar.
inline constexpr uint32_t kClickDocument = 1u << 0, kClickGrid = 1u << 8, kClickTopHole = 1u << 16,
                          kClickIsolate = 1u << 24;

// Whether "Document" and the grid button share the compact bar's first row in `width` points.
bool action_bar_shares_row(float width, float document_text_w, float grid_text_w, float inner_margin_x,
                           float spacing_x);
// Draws the buttons that apply and returns the click word.
uint32_t selection_action_bar(const SelectionToolState& state, bool compact, float button_height, float text_size);

// The comment's one-line summary: CR and LF each become a space, trimmed;
// 37 code points or more show the first 33 and "...".
std::string comment_summary(std::string_view text);
// The object's attribute for `key` (ASCII case ignored, blank values passed
// over) as stored, or "—".
std::string attribute_value(const core::ModelTables& model, uint32_t object, std::string_view key);
// package_label of the object's label; none when it names no package.
std::optional<std::string> object_package_label(const core::ModelTables& model, uint32_t object);
// "Field weld", "Plate", "Member" or "Model entity".
std::string_view object_caption(const Viewer& viewer, uint32_t object);

struct InspectorRequests {
    bool open_document = false;  // the focused member's first document, zoom 1, no pan
    std::optional<Toast> toast;  // replaces the one shown
};

// The inspector for this frame; `tools` is the focused object's state (the
// desktop form draws the action bar from it; the touch form has none).
InspectorRequests selection_inspector(Viewer& viewer, const SelectionToolState& tools, bool touch_mode);

}  // namespace kivoro::app
