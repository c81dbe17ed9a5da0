// The model outliner: the model's parts, plates (grouped by a shared
// definition name) and packages in three sections, with a search field that
// applies 0.12 s after the last change, a summary and "Refresh"; choosing an
// entry selects its object in the 3D view with highlights on top.
// UI thread only (Dear ImGui). Nothing fails.
#pragma once

#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kivoro/app/viewer/viewer.hpp"

namespace kivoro::app {

inline constexpr double kOutlinerPause = 0.12;
inline constexpr size_t kOutlinerRowLimit = 500;

// One row of the list as drawn: a section header, an item, a plate group or a group's plate.
struct OutlinerDisplayRow {
    enum class Kind : uint8_t { Section, Item, Group, GroupMember } kind = Kind::Item;
    uint8_t section = 0;
    size_t count = 0;
    bool open = false;
    const OutlinerRow* item = nullptr;
    std::string group;
};

// Held by the application; the lists and open groups belong to one model and
// are rebuilt when another is loaded, the search and sections live on.
struct OutlinerState {
    std::string search;     // the field's text
    std::string last_text;  // the text seen last frame
    double changed_at = -std::numeric_limits<double>::infinity();
    std::string query;                                       // the text applied last
    bool focus_search = false;                               // set to give the field keyboard focus once
    std::array<bool, 3> sections_open{false, false, false};  // Parts, Plates, Packages
    std::set<std::string> open_groups;
    std::optional<OutlinerLists> lists;
    std::weak_ptr<const core::ModelTables> lists_model;
    // The matches of the applied query, per section (kept until the query or the lists change).
    std::optional<std::string> matched_query;
    std::array<std::vector<const OutlinerRow*>, 3> matches;
    // The rows built for the matches and the open states they were built with.
    std::vector<OutlinerDisplayRow> rows;
    std::optional<std::pair<std::array<bool, 3>, std::set<std::string>>> rows_built_for;
};

struct OutlinerRequests {
    std::optional<double> repaint_after;  // seconds, while a typed query waits for its pause
};

// The summary line: "{} matching entries • First {} shown" over the limit,
// "{} matching entr(y|ies)" while searching, else "{} part(s) • {} plate(s)".
std::string outliner_count_text(bool searching, size_t matches, size_t limit, size_t parts, size_t plates);

// The pane for this frame at input time `now`.
OutlinerRequests model_outliner(Viewer& viewer, OutlinerState& state, double now, bool touch_mode);
// Takes `lists` (outliner_members of `model`, made elsewhere) as the lists
// shown from now on, dropping the matches and rows of earlier ones.
void adopt_outliner_lists(OutlinerState& state, OutlinerLists lists, std::shared_ptr<const core::ModelTables> model);

}  // namespace kivoro::app
