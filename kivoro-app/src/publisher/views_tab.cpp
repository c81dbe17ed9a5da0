#include "kivoro/app/publisher/views_tab.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "kivoro/core/base/text.hpp"
#include "kivoro/core/base/unicode.hpp"

namespace kivoro::app {

std::string_view view_period_label(ViewPeriod period) {
    switch (period) {
    case ViewPeriod::Day: return "Last 24 hours";
    case ViewPeriod::Week: return "Last 7 days";
    case ViewPeriod::Month: return "Last 30 days";
    case ViewPeriod::Everything: break;
    }
    return "Everything read";
}

std::string view_who_text(const core::ViewRecord& view) { return view.by_model_code ? "code " + view.who : view.who; }

std::string via_label(const core::ViewRecord& view) {
    if (view.via == "kskp") return "Kivoro";
    if (view.via == "bundle") return view.platform.empty() ? "Unity viewer" : "Unity viewer (" + view.platform + ")";
    return view.via;
}

std::vector<std::string> search_words(std::string_view search) {
    std::vector<std::string> words;
    std::string word;
    for (std::size_t pos = 0; pos < search.size();) {
        const std::size_t start = pos;
        const char32_t cp = core::unicode::next_code_point(search, pos);
        if (core::unicode::is_whitespace(cp)) {
            if (!word.empty()) words.push_back(core::unicode::to_lower(word));
            word.clear();
        } else {
            word.append(search.substr(start, pos - start));
        }
    }
    if (!word.empty()) words.push_back(core::unicode::to_lower(word));
    return words;
}

namespace {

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

std::string view_search_text(const core::ViewRecord& view) {
    return core::unicode::to_lower(view.model + " " + view.name + " " + view_who_text(view) + " " + view.address + " " +
                                   via_label(view) + " " + core::browser_and_platform(view.agent) + " " + view.agent);
}

std::vector<std::string> view_search_texts(const std::vector<core::ViewRecord>& views) {
    std::vector<std::string> texts;
    texts.reserve(views.size());
    for (const auto& v : views) texts.push_back(view_search_text(v));
    return texts;
}

bool view_matches(const core::ViewRecord& view, const ViewFilter& filter, const std::vector<std::string>& words,
                  const std::string* search_text) {
    if (!filter.model.empty() && core::ascii_lower(view.model) != core::ascii_lower(filter.model)) return false;
    const std::int64_t span = period_seconds(filter.period);
    if (span >= 0 && view.time < filter.now - span) return false;
    if (filter.hide_staff && !view.by_model_code &&
        core::ascii_lower(view.who) == core::ascii_lower(filter.staff_login))
        return false;
    if (words.empty()) return true;
    const std::string own = search_text ? std::string() : view_search_text(view);
    const std::string& hay = search_text ? *search_text : own;
    for (const auto& w : words)
        if (hay.find(w) == std::string::npos) return false;
    return true;
}

std::vector<std::size_t> matching_views(const std::vector<core::ViewRecord>& views, const ViewFilter& filter,
                                        const std::vector<std::string>* search_texts) {
    const auto words = search_words(filter.search);
    const bool texts = search_texts && search_texts->size() == views.size();
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < views.size(); ++i)
        if (view_matches(views[i], filter, words, texts ? &(*search_texts)[i] : nullptr)) out.push_back(i);
    return out;
}

ReadViews prepare_views(core::ViewLog log) {
    ReadViews read;
    read.search_texts = view_search_texts(log.views);
    read.mostly_local = mostly_local_addresses(log.views);
    read.log = std::move(log);
    return read;
}

std::string model_filter_label(const core::ViewLog& log, std::string_view model) {
    const std::string key = core::ascii_lower(model);
    for (const auto& m : log.models)
        if (core::ascii_lower(m.model) == key) return m.name;
    for (const auto& v : log.views)
        if (core::ascii_lower(v.model) == key) return v.name;
    return {};
}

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

bool is_local_address(std::string_view address) {
    return address.empty() || address == "::1" || address == "127.0.0.1";
}

bool mostly_local_addresses(const std::vector<core::ViewRecord>& views) {
    if (views.empty()) return false;
    const auto local = static_cast<std::uint64_t>(std::count_if(
        views.begin(), views.end(), [](const core::ViewRecord& v) { return is_local_address(v.address); }));
    return local * 10 >= static_cast<std::uint64_t>(views.size()) * 9;
}

std::string views_summary_line(const std::vector<core::ViewRecord>& views, const std::vector<std::size_t>& matching,
                               const std::string& oldest) {
    std::set<std::string> who, addresses;
    for (std::size_t i : matching) {
        who.insert(core::unicode::to_lower(view_who_text(views[i])));
        if (!views[i].address.empty()) addresses.insert(views[i].address);
    }
    const char* s = who.size() == 1 ? "" : "s";
    return std::to_string(matching.size()) + " of " + std::to_string(views.size()) + " views shown (since " + oldest +
           ") \xC2\xB7 " + std::to_string(who.size()) + " login" + s + " or code" + s + " \xC2\xB7 " +
           std::to_string(addresses.size()) + " address" + (addresses.size() == 1 ? "" : "es");
}

std::string csv_field(std::string_view text) {
    std::string field(text);
    // A spreadsheet runs a cell that begins like a formula; these texts come from outside.
    if (!field.empty() && (field[0] == '=' || field[0] == '+' || field[0] == '-' || field[0] == '@' ||
                           field[0] == '\t' || field[0] == '\r'))
        field.insert(field.begin(), '\'');
    if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
    std::string quoted = "\"";
    for (char c : field) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string views_csv(const std::vector<core::ViewRecord>& views, const std::vector<std::size_t>& matching) {
    std::string out(kViewsCsvHeader);
    out += "\r\n";
    for (std::size_t i : matching) {
        const auto& v = views[i];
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

}  // namespace kivoro::app
