// The Tags pane: the model's tags with an eye each, a filter, "Show all",
// "Default", "Hide all" and "Honor hidden objects". Everything it changes
// goes to the viewer's VisibilityFilter, then Viewer::refresh_visibility
// runs once. Tags whose names differ only in letter case share one row; a
// click sets all of them and the eye shows the first.
// UI thread only (Dear ImGui). Nothing fails.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivoro/app/viewer/viewer.hpp"

namespace kivoro::app {

// One row: the tags sharing a lower-cased name, the first (lowest index) first.
struct TagRow {
    std::vector<uint32_t> tags;
    std::string folded;  // the lower-cased name the filter matches
};

// Held by the application for as long as it runs; the order is rebuilt for a new model.
struct TagsPaneState {
    std::string tag_filter;  // at most 128 code points
    std::optional<std::vector<TagRow>> tag_order;
    std::weak_ptr<const core::ModelTables> order_model;
};

inline constexpr size_t kTagFilterLimit = 128;

// The rows in display order: tags the reference scene (the filter's scene,
// limited to the last one) shows first, then the hidden ones, each group in
// tag-index order.
std::vector<TagRow> tag_rows(const core::ModelTables& model, uint64_t scene);
// "{} tags • Select to show or hide" without a filter, else "{} of {} tags".
std::string tags_summary_text(bool filtered, size_t matches, size_t total);

// The pane's body for this frame (the touch form puts the summary in the
// field's hint and uses larger rows).
void tags_filter(Viewer& viewer, TagsPaneState& state, bool touch_mode);

}  // namespace kivoro::app
