/*
 * Turns a server's log of model views into filtered lists, summary lines and CSV text, and draws
 * them as an ImGui tab. The functions before the screen part work only on their arguments. In the
 * screen part views_tab runs once per frame: it collects a finished background read, may start the
 * next one, draws the tools, refreshes the cached matches and then draws the notices and tables.
 * PublishUi holds what passes between frames, and the matches in it are indices into the current
 * log, so they have to be rebuilt after a new log arrives and before anything uses them.
 */
#include "kivoro/app/publisher/views_tab.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "kivoro/app/publisher/publish_ui.hpp"
#include "kivoro/app/publisher/widgets.hpp"
#include "kivoro/app/uikit/style.hpp"
#include "kivoro/app/uikit/ui.hpp"
#include "kivoro/core/base/text.hpp"
#include "kivoro/core/base/unicode.hpp"
#include "kivoro/remote/store_paths.hpp"

namespace kivoro::app {

// Everything leaves the switch by break, so the function returns a text even for a value outside
// the enumeration.
std::string_view view_period_label(ViewPeriod period) {
    switch (period) {
    case ViewPeriod::Day: return "Last 24 hours";
    case ViewPeriod::Week: return "Last 7 days";
    case ViewPeriod::Month: return "Last 30 days";
    case ViewPeriod::Everything: break;
    }
    return "Everything read";
}

// The "code " prefix keeps a model code apart from a login of the same name wherever this text is
// used: in the list, the search, the CSV and the count of distinct viewers.
std::string view_who_text(const core::ViewRecord& view) { return view.by_model_code ? "code " + view.who : view.who; }

// A value of via that is not known here is shown as it was recorded, so a new kind of viewer still
// appears in the list.
std::string via_label(const core::ViewRecord& view) {
    if (view.via == "kskp") return "Kivoro";
    if (view.via == "bundle") return view.platform.empty() ? "Unity viewer" : "Unity viewer (" + view.platform + ")";
    return view.via;
}

// Splits at Unicode whitespace and lowers each word, so "  Foo BAR " gives "foo" and "bar". Blank
// input gives an empty list, which view_matches takes as no search at all.
std::vector<std::string> search_words(std::string_view search) {
    std::vector<std::string> words;
    std::string word;
    for (std::size_t pos = 0; pos < search.size();) {
        // next_code_point moves pos on, so start to pos covers the bytes of one character. Copying
        // that range keeps a character of several bytes whole.
        const std::size_t start = pos;
        const char32_t cp = core::unicode::next_code_point(search, pos);
        if (core::unicode::is_whitespace(cp)) {
            if (!word.empty()) words.push_back(core::unicode::to_lower(word));
            word.clear();
        } else {
            word.append(search.substr(start, pos - start));
        }
    }
    // The last word has no whitespace after it and would be lost without this.
    if (!word.empty()) words.push_back(core::unicode::to_lower(word));
    return words;
}

namespace {

// Returns -1 for no limit, which view_matches tests as span >= 0. The others are whole days of
// 86400 seconds: 7 make 604800 and 30 make 2592000.
std::int64_t period_seconds(ViewPeriod period) {
    switch (period) {
    case ViewPeriod::Day: return 86400;
    case ViewPeriod::Week: return 604800;
    case ViewPeriod::Month: return 2592000;
    case ViewPeriod::Everything: break;
    }
    return -1;
}

}  // namespace

// Lowered like the words from search_words, so a plain substring test ignores case. The spaces
// between the fields stop a word from matching across two of them, since a search word holds no
// whitespace. Both the readable app name and the raw agent text can be found.
std::string view_search_text(const core::ViewRecord& view) {
    return core::unicode::to_lower(view.model + " " + view.name + " " + view_who_text(view) + " " + view.address + " " +
                                   via_label(view) + " " + core::browser_and_platform(view.agent) + " " + view.agent);
}

// Entry i belongs to views[i]; matching_views relies on that pairing.
std::vector<std::string> view_search_texts(const std::vector<core::ViewRecord>& views) {
    std::vector<std::string> texts;
    texts.reserve(views.size());
    for (const auto& v : views) texts.push_back(view_search_text(v));
    return texts;
}

// Every condition has to hold, and each search word has to occur somewhere in the text, in any
// order. The words must come from search_words, because filter.search is not read here. The cheap
// tests come first, so a view that is already ruled out never has its search text built.
bool view_matches(const core::ViewRecord& view, const ViewFilter& filter, const std::vector<std::string>& words,
                  const std::string* search_text) {
    if (!filter.model.empty() && core::ascii_lower(view.model) != core::ascii_lower(filter.model)) return false;
    const std::int64_t span = period_seconds(filter.period);
    // A view exactly as old as the period still counts. With now at 100000 and a day chosen the
    // limit is 13600: a view at 13600 stays and one at 13599 goes. A time later than now passes
    // too.
    if (span >= 0 && view.time < filter.now - span) return false;
    // Only logins are compared, so a model code that happens to be spelled like the staff login
    // stays visible.
    if (filter.hide_staff && !view.by_model_code &&
        core::ascii_lower(view.who) == core::ascii_lower(filter.staff_login))
        return false;
    if (words.empty()) return true;
    // The text is built only when the caller has none at hand. It lives in own so that hay refers
    // to something that lasts until the end of the function, and a text passed in is used without
    // a copy.
    const std::string own = search_text ? std::string() : view_search_text(view);
    const std::string& hay = search_text ? *search_text : own;
    for (const auto& w : words)
        if (hay.find(w) == std::string::npos) return false;
    return true;
}

// Returns indices in the order of views, not copies. They are valid only for this same list.
std::vector<std::size_t> matching_views(const std::vector<core::ViewRecord>& views, const ViewFilter& filter,
                                        const std::vector<std::string>* search_texts) {
    const auto words = search_words(filter.search);
    // A list of texts of another length cannot belong to these views. It is then ignored and each
    // text is built when needed, which is slower but gives no wrong pairing and no index past the
    // end.
    const bool texts = search_texts && search_texts->size() == views.size();
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < views.size(); ++i)
        if (view_matches(views[i], filter, words, texts ? &(*search_texts)[i] : nullptr)) out.push_back(i);
    return out;
}

// The texts and the address check read log.views, so both must be done before the log is moved
// away. Doing this once per read, inside the background task, spares the frames the work.
ReadViews prepare_views(core::ViewLog log) {
    ReadViews read;
    read.search_texts = view_search_texts(log.views);
    read.mostly_local = mostly_local_addresses(log.views);
    read.log = std::move(log);
    return read;
}

// Looks through the counted models first and then the single views, ignoring ASCII case, and takes
// the first hit. A model found in neither gives an empty text.
std::string model_filter_label(const core::ViewLog& log, std::string_view model) {
    const std::string key = core::ascii_lower(model);
    for (const auto& m : log.models)
        if (core::ascii_lower(m.model) == key) return m.name;
    for (const auto& v : log.views)
        if (core::ascii_lower(v.model) == key) return v.name;
    return {};
}

// Merges logins and codes into one list, highest count first and equal counts by name. Logins bob
// 5 and ann 3 with code x 3 give "bob 5 · ann 3 · code x 3".
std::string from_text(const core::ModelViews& entry) {
    std::vector<std::pair<std::string, std::uint64_t>> items;
    for (const auto& l : entry.logins) items.emplace_back(l.name, l.count);
    for (const auto& c : entry.model_codes) items.emplace_back("code " + c.name, c.count);
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        return a.first < b.first;
    });
    std::string out;
    for (const auto& [name, count] : items) {
        if (!out.empty()) out += " \xC2\xB7 ";
        out += name + " " + std::to_string(count);
    }
    return out;
}

// A view without an address counts as local too, which matters for the share worked out in
// mostly_local_addresses.
bool is_local_address(std::string_view address) {
    return address.empty() || address == "::1" || address == "127.0.0.1";
}

// True from nine tenths upwards, in whole numbers to avoid rounding: 9 local of 10 gives 90 >= 90
// and passes, 8 of 9 gives 80 >= 81 and does not. An empty list has to be answered first, since 0
// >= 0 would hold.
bool mostly_local_addresses(const std::vector<core::ViewRecord>& views) {
    if (views.empty()) return false;
    const auto local = static_cast<std::uint64_t>(std::count_if(
        views.begin(), views.end(), [](const core::ViewRecord& v) { return is_local_address(v.address); }));
    return local * 10 >= static_cast<std::uint64_t>(views.size()) * 9;
}

// Each index in matching must be valid for views, and oldest arrives already formatted. Viewers
// are counted without regard to case, so "Ann" and "ann" are one. Addresses are compared exactly,
// and views without one add nothing to that count.
std::string views_summary_line(const std::vector<core::ViewRecord>& views, const std::vector<std::size_t>& matching,
                               const std::string& oldest) {
    std::set<std::string> who, addresses;
    for (std::size_t i : matching) {
        who.insert(core::unicode::to_lower(view_who_text(views[i])));
        if (!views[i].address.empty()) addresses.insert(views[i].address);
    }
    // One ending serves both words: a single viewer reads "1 login or code", two read "2 logins or
    // codes".
    const char* s = who.size() == 1 ? "" : "s";
    return std::to_string(matching.size()) + " of " + std::to_string(views.size()) + " views shown (since " + oldest +
           ") \xC2\xB7 " + std::to_string(who.size()) + " login" + s + " or code" + s + " \xC2\xB7 " +
           std::to_string(addresses.size()) + " address" + (addresses.size() == 1 ? "" : "es");
}

// The apostrophe goes in before the test for quoting, so a field that needs both gets it inside
// the quotes: =A1,"x" becomes "'=A1,""x""".
std::string csv_field(std::string_view text) {
    std::string field(text);
    // A spreadsheet runs a cell that begins like a formula; these texts come from outside.
    if (!field.empty() && (field[0] == '=' || field[0] == '+' || field[0] == '-' || field[0] == '@' ||
                           field[0] == '\t' || field[0] == '\r'))
        field.insert(field.begin(), '\'');
    // Only a comma, a quote or a line break forces quoting; other fields are written as they are.
    if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
    std::string quoted = "\"";
    for (char c : field) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// Writes the rows in the order of matching and ends each with CR LF, the header included. With
// nothing matching, only the header line comes out.
std::string views_csv(const std::vector<core::ViewRecord>& views, const std::vector<std::size_t>& matching) {
    std::string out(kViewsCsvHeader);
    out += "\r\n";
    for (std::size_t i : matching) {
        const auto& v = views[i];
        // The loop below counts to 7, the length of this array, so a further column means changing
        // both, and kViewsCsvHeader with them.
        const std::string fields[] = {
            core::utc_date_time_text(v.time),   v.model, v.name, view_who_text(v), via_label(v), v.address,
            core::browser_and_platform(v.agent)};
        for (std::size_t f = 0; f < 7; ++f) {
            if (f) out += ',';
            out += csv_field(fields[f]);
        }
        out += "\r\n";
    }
    return out;
}

// --- The tab on the screen ----------------------------------------------------------------

namespace {

using namespace publisher_widgets;

// Does nothing until the task has something to hand over. A failed read only sets views_error: the
// earlier log, its texts and its read time stay, so the tab goes on showing what it had.
void poll_view_log(PublishUi& ui) {
    if (!ui.views_task) return;
    auto got = take_task(ui.repaint, ui.views_task);
    if (!got) return;
    if (!*got) ui.views_error = "The server could not be read.";
    else if (!(*got)->ok()) ui.views_error = (*got)->error().message;
    else {
        auto& read = (*got)->value();
        // The log and its search texts are replaced together, because the two are paired by index.
        ui.view_log = std::move(read.log);
        ui.views_search_texts = std::move(read.search_texts);
        ui.views_mostly_local = read.mostly_local;
        // The count is part of the key in update_view_matches. Raising it forces new matches later
        // in the same frame, before indices into the old log could be used on the new one.
        ++ui.views_read_count;
        ui.views_read_at = std::chrono::steady_clock::now();
    }
}

// Reads by itself while a server connection is live: on opening the tab
// when nothing was read yet, and every 30 s while the tab stays open.
void automatic_view_read(PublishUi& ui, const core::PublisherSettings& effective) {
    // The flag is set even when the next line returns, so a tab opened during a running read
    // counts as already shown in the following frame.
    const bool was_shown = std::exchange(ui.views_shown, true);
    if (ui.views_task || !remote::live_store_label(*ui.store_cache)) return;
    if (!was_shown || !ui.views_read_at) {
        // With an error on record nothing starts by itself, so a failed first read is not repeated
        // in every frame. Pressing Refresh clears the error. A log already held is kept on
        // opening, and its age is checked from the next frame on.
        if (!ui.view_log && ui.views_error.empty()) start_view_log_read(ui, effective);
        return;
    }
    // A failed repeat also stops the 30 second rhythm until a read is started by hand.
    if (!ui.views_error.empty()) return;
    const auto since = std::chrono::steady_clock::now() - *ui.views_read_at;
    // When it is not yet time, a repaint is asked for just past the mark, so that a frame comes
    // even if nobody touches the window. A log 12 s old asks for 18.05 s, and the extra 0.05 s
    // lets that frame pass the test for more than 30.
    if (since > std::chrono::seconds(30)) start_view_log_read(ui, effective);
    else ask_repaint(ui, 30.05 - std::chrono::duration<double>(since).count());
}

// A drop-down recorded under its shown text; each entry recorded while open.
template <class Pick>
void drop_down(const char* id, const std::string& shown, float width, std::size_t entries, Pick&& entry) {
    ImGui::SetNextItemWidth(width);
    const bool open = ImGui::BeginCombo(id, shown.c_str());
    ui::record_area(shown, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    ui::record_text(shown);
    // ImGui wants EndCombo only when BeginCombo returned true.
    if (!open) return;
    for (std::size_t i = 0; i < entries; ++i) entry(i);
    ImGui::EndCombo();
}

bool drop_down_entry(const std::string& text, bool selected, std::size_t i) {
    // The index serves as ImGui id, so two entries with the same text remain separate items.
    ImGui::PushID(static_cast<int>(i));
    const bool picked = ImGui::Selectable(text.c_str(), selected);
    ImGui::PopID();
    ui::record_area(text, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    return picked;
}

// The row of view-log tools; true when "Copy as CSV" was clicked.
bool views_tool_row(PublishUi& ui, const core::PublisherSettings& effective) {
    if (ui::button("Refresh##views", ImVec2(0, 0), !ui.views_task)) start_view_log_read(ui, effective);
    hover_text("Reads what the server has recorded again.");
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    ui::label("Show");
    ImGui::SameLine();
    // The index is cast straight to ViewPeriod, so the four values have to be numbered 0 to 3 in
    // the order they are to be listed.
    drop_down("##views_period", std::string(view_period_label(ui.view_period)), 140, 4, [&](std::size_t i) {
        const auto period = static_cast<ViewPeriod>(i);
        if (drop_down_entry(std::string(view_period_label(period)), period == ui.view_period, i))
            ui.view_period = period;
    });
    ImGui::SameLine();
    ui::label("Model");
    ImGui::SameLine();
    // Without a log there are no names to look up, so "All models" is shown even if a filter is
    // still set. The trim removes the two spaces left over when no name is found for the model.
    const std::string shown = !ui.view_log || ui.views_model_filter.empty()
                                  ? std::string("All models")
                                  : core::unicode::trim(ui.views_model_filter + "  " +
                                                        model_filter_label(*ui.view_log, ui.views_model_filter));
    const std::size_t models = ui.view_log ? ui.view_log->models.size() : 0;
    // Entry 0 is "All models", which is why there is one entry more than models and entry i stands
    // for models[i - 1].
    drop_down("##views_model", shown, 220, models + 1, [&](std::size_t i) {
        if (i == 0) {
            if (drop_down_entry("All models", ui.views_model_filter.empty(), i)) ui.views_model_filter.clear();
            return;
        }
        const auto& m = ui.view_log->models[i - 1];
        if (drop_down_entry(m.model + "  " + m.name,
                            core::ascii_lower(m.model) == core::ascii_lower(ui.views_model_filter), i))
            ui.views_model_filter = m.model;
    });
    ImGui::SameLine();
    hinted_text_field("##views_search", ui.views_search, "search: name, login, address, app", false, 190);
    ImGui::SameLine();
    checkbox("Hide the Calvorin login", "hide_staff", ui.hide_staff_views, "Hide the Calvorin login");
    hover_text("Leaves out the views by the staff login, so only others' views show.");
    ImGui::SameLine();
    // The click is only reported here. The controls in this row may have changed the filter in
    // this very frame, so views_tab copies after the matches have been brought up to date.
    const bool copy = ui::button("Copy as CSV", ImVec2(0, 0), ui.view_log.has_value());
    hover_text("Copies the views in the list below to the clipboard, to paste into a spreadsheet.");
    return copy;
}

// Needs a log in ui.view_log. The table doubles as a filter: clicking a row sets
// views_model_filter, the same value the drop-down in the tool row changes.
void views_models_section(PublishUi& ui) {
    const auto& models = ui.view_log->models;
    if (!section("Models (" + std::to_string(models.size()) + ")", "views_models", ImGuiTreeNodeFlags_DefaultOpen))
        return;
    if (models.empty()) {
        ui::label("The server has not counted any views yet.", muted());
        return;
    }
    std::optional<std::string> pick;
    // Estimated height of one table row. The child is as high as all rows and the heading need, up
    // to 190: at a pitch of 23, three models take 4 * 23 + 8 = 100, while eight would need 215 and
    // scroll instead.
    const float pitch = ImGui::GetTextLineHeightWithSpacing() + 6.0f;
    ImGui::BeginChild("views_models_scroll",
                      ImVec2(0, std::min(190.0f, pitch * static_cast<float>(models.size() + 1) + 8)));
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(7, 1.5f));
    if (ImGui::BeginTable("views_models_grid", 4, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit)) {
        // The headings are ordinary cells. The first TableNextColumn opens the first row by
        // itself, so no TableNextRow is needed before it.
        for (const char* h : {"Model", "Views", "Last viewed", "From (all time)"}) {
            ImGui::TableNextColumn();
            ui::label(h, muted());
        }
        for (std::size_t i = 0; i < models.size(); ++i) {
            const auto& m = models[i];
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            const bool selected = !ui.views_model_filter.empty() &&
                                  core::ascii_lower(m.model) == core::ascii_lower(ui.views_model_filter);
            const std::string text = m.model + "  " + m.name;
            ImGui::PushID(static_cast<int>(i));
            // Clicking the row that is already chosen gives an empty pick, which removes the
            // filter. An unset pick means that no row was clicked.
            if (ImGui::Selectable(text.c_str(), selected)) pick = selected || m.model.empty() ? "" : m.model;
            ImGui::PopID();
            ui::record_area(text, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
            ui::record_text(text);
            hover_text("Show only this model's views below (click again to show all).");
            ImGui::TableNextColumn();
            ui::label(std::to_string(m.total_views));
            ImGui::TableNextColumn();
            ui::label(m.last_viewed ? format_local_time(*m.last_viewed) : std::string("never"));
            ImGui::TableNextColumn();
            ui::label(from_text(m));
        }
        ImGui::EndTable();
    }
    ImGui::PopStyleVar();
    ImGui::EndChild();
    // Applied after the table, so all rows of one frame are drawn against the same filter. The
    // matches of this frame are already made, so the list below follows in the next one.
    if (pick) ui.views_model_filter = *pick;
}

// One cell: the text cut to `width` with an ellipsis, shown whole on hover.
void view_cell(const std::string& text, float width) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float height = ImGui::GetTextLineHeight() + 4.0f;
    // The Dummy reserves the cell and is the item that hover_text tests at the end. It comes
    // before the return for empty text, so an empty cell still takes its width and the columns
    // stay aligned.
    ImGui::Dummy(ImVec2(width, height));
    if (text.empty()) return;
    ImGui::RenderTextEllipsis(ImGui::GetWindowDrawList(), ImVec2(at.x, at.y + 2),
                              ImVec2(at.x + width - 4, at.y + height), at.x + width - 4, at.x + width - 4, text.c_str(),
                              nullptr, nullptr);
    ui::record_text(text);
    hover_text(text);
}

// The headings are drawn outside the scrolling child and so stay in place while the rows move.
void views_list(PublishUi& ui) {
    const auto& views = ui.view_log->views;
    const ImGuiStyle& style = ImGui::GetStyle();
    // What remains after the gaps is shared out by weight. The weights 1.25, 2.1, 1.15, 1.0, 0.9
    // and 1.3 add up to the divisor 7.7, so a width of 770 gives 125, 210, 115, 100, 90 and 130.
    // Changing a weight means changing the divisor.
    const float w = std::max(300.0f, ImGui::GetContentRegionAvail().x - 14.0f - 6.0f * style.ItemSpacing.x);
    const float widths[6] = {w * 1.25f / 7.7f, w * 2.1f / 7.7f, w * 1.15f / 7.7f,
                             w * 1.0f / 7.7f,  w * 0.9f / 7.7f, w * 1.3f / 7.7f};
    const char* const heads[6] = {"When", "Model", "Who", "Address", "How", "App"};
    for (int c = 0; c < 6; ++c) {
        if (c) ImGui::SameLine();
        const ImVec2 at = ImGui::GetCursorScreenPos();
        ImGui::Dummy(ImVec2(widths[c], ImGui::GetTextLineHeight()));
        ImGui::GetWindowDrawList()->AddText(at, muted(), heads[c]);
        ui::record_text(heads[c]);
    }
    ImGui::BeginChild("views_list");
    ImGuiListClipper clipper;
    // The clipper is told the row height and builds only the rows in sight. The height must equal
    // that of view_cell, text line plus 4, with the item spacing added; otherwise the scrolling
    // would drift from the rows.
    clipper.Begin(static_cast<int>(ui.views_matching.size()), ImGui::GetTextLineHeight() + 4.0f + style.ItemSpacing.y);
    while (clipper.Step()) {
        for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
            const auto& v = views[ui.views_matching[static_cast<std::size_t>(row)]];
            ImGui::PushID(row);
            // The "(proxy)" mark exists only on screen: the search text and the CSV carry the
            // plain address.
            const std::string cells[6] = {
                format_local_time(v.time),
                v.model + "  " + v.name,
                view_who_text(v),
                v.address == "::1" || v.address == "127.0.0.1" ? v.address + " (proxy)" : v.address,
                via_label(v),
                core::browser_and_platform(v.agent)};
            for (int c = 0; c < 6; ++c) {
                if (c) ImGui::SameLine();
                view_cell(cells[c], widths[c]);
            }
            ImGui::PopID();
        }
    }
    ImGui::EndChild();
}

}  // namespace

// The work runs in a task that uses its own copies of the cache pointer and the settings and never
// touches ui. Its result comes back through poll_view_log.
void start_view_log_read(PublishUi& ui, const core::PublisherSettings& settings) {
    // Clearing the error also lets automatic_view_read go on once this read succeeds.
    ui.views_error.clear();
    ui.views_notice.clear();
    using Result = core::Outcome<ReadViews>;
    auto cache = ui.store_cache;
    ui.views_task = start_task<Result>(ui.start_thread, ui.repaint, [cache, settings]() -> Result {
        if (auto bad = core::check_sources_folder(settings.sources_root)) return core::failed(*bad);
        auto opened = open_server_for_job(settings, *cache);
        if (!opened.ok()) return core::failed(opened.error().message);
        return prepare_views(core::read_view_log(opened.value()));
    });
}

// Runs in every frame but filters again only when a value in the key differs from last time. The
// time is not part of the key, so the limit of a period moves on with the next change, which each
// successful read brings.
void update_view_matches(PublishUi& ui, std::int64_t now) {
    auto key = std::make_tuple(ui.views_search, ui.views_model_filter, ui.view_period, ui.hide_staff_views,
                               ui.views_read_count);
    if (ui.views_filter_key == key) return;
    ViewFilter filter;
    filter.search = ui.views_search;
    filter.model = ui.views_model_filter;
    filter.period = ui.view_period;
    filter.hide_staff = ui.hide_staff_views;
    filter.staff_login = ui.staff_login;
    filter.now = now;
    ui.views_matching = ui.view_log ? matching_views(ui.view_log->views, filter, &ui.views_search_texts)
                                    : std::vector<std::size_t>{};
    ui.views_summary.clear();
    // back() needs a list that is not empty. Its time is given as the oldest, which holds as long
    // as the log lists the newest view first.
    if (ui.view_log && !ui.view_log->views.empty())
        ui.views_summary = views_summary_line(ui.view_log->views, ui.views_matching,
                                              format_local_time(ui.view_log->views.back().time));
    ui.views_filter_key = std::move(key);
}

// The finished read is collected first, so its result is shown in this same frame and the
// automatic read judges by the new read time.
void views_tab(PublishUi& ui, const core::PublisherSettings& effective) {
    poll_view_log(ui);
    automatic_view_read(ui, effective);
    const bool copy = views_tool_row(ui, effective);
    if (ui.views_task) spinner_row("Reading the server\xE2\x80\xA6");
    if (!ui.views_error.empty()) ui::label(ui.views_error, red(), 0, true);
    if (!ui.view_log) {
        // The hint is for the idle case only; a running read has its spinner and a failure its
        // message above.
        if (!ui.views_task && ui.views_error.empty())
            ui::label("Connect to the server first (Folders and tools, then Connect and load), then press Refresh.", 0,
                      0, true);
        return;
    }
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A system clock set before 1970 would give a negative time; it is raised to 0.
    update_view_matches(ui, std::max<std::int64_t>(now, 0));
    const auto& log = *ui.view_log;
    // Copies exactly the matches the list shows. The notice stays until the next read starts,
    // since start_view_log_read clears it.
    if (copy) {
        ImGui::SetClipboardText(views_csv(log.views, ui.views_matching).c_str());
        const auto n = ui.views_matching.size();
        ui.views_notice = "Copied " + std::to_string(n) + " view" + (n == 1 ? "" : "s") + " as CSV.";
    }
    if (!log.has_view_log)
        ui::label(
            "This server does not record single views yet, only the totals below. Copy the new server.py and "
            "calvorin_models.py to it and press Restart API (docs/DEPLOY.md).",
            amber(), 0, true);
    else if (log.views.empty())
        ui::label(
            "No single views recorded yet: they appear here from the first model opened after the server was "
            "updated.",
            muted(), 0, true);
    if (!log.views.empty() && ui.views_mostly_local)
        ui::label(
            "Nearly every address is 127.0.0.1: nginx is not passing the visitor's address to the API. Add  "
            "proxy_set_header X-Real-IP $remote_addr;  to the nginx location that passes /auth/, /content/ and "
            "/analytics/ on (docs/SERVER.md).",
            amber(), 0, true);
    if (!log.problem.empty()) ui::label(log.problem, red(), 0, true);
    if (log.cut_short)
        ui::label("Only the newest " + std::to_string(log.views.size()) +
                      " views are read; older months are on the server in view_log.",
                  muted(), 0, true);
    if (log.unreadable_lines > 0) {
        const bool one = log.unreadable_lines == 1;
        ui::label(std::to_string(log.unreadable_lines) + " line" + (one ? "" : "s") +
                      " of the log could not be read and " + (one ? "was" : "were") + " left out.",
                  muted(), 0, true);
    }
    // The notice normally joins the summary line. With no views there is no summary, so it gets a
    // line of its own.
    if (!log.views.empty()) {
        std::string line = ui.views_summary;
        if (!ui.views_notice.empty()) line += " \xC2\xB7 " + ui.views_notice;
        ui::label(line, muted(), 0, true);
    } else if (!ui.views_notice.empty()) {
        ui::label(ui.views_notice, muted());
    }
    views_models_section(ui);
    ImGui::Dummy(ImVec2(0, 4));
    ui::label("Views", 0, 0, false, true);
    if (!ui.views_matching.empty()) views_list(ui);
    else ui::label(log.views.empty() ? "Nothing to list." : "No view matches the filter.", muted());
}

}  // namespace kivoro::app
