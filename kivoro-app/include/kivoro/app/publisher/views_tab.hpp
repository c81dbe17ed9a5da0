// The Views tab's texts and filter over a read view log: the derived who,
// how and app texts of one view, the filter of period, model, staff login and
// search words, and the CSV copy (RFC 4180, with fields that a spreadsheet
// would run as a formula made plain text by a leading "'").
// Thread rule: plain functions over values, any thread. Failure form: none
// fails (an unknown model or period gives the plain fallback text).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kivoro/publishing/views.hpp"

namespace kivoro::app {

inline constexpr std::string_view kViewsCsvHeader = "Time (UTC),Model,Name,Who,How,Address,App";

// 0 last 24 hours, 1 last 7 days, 2 last 30 days, 3 everything read.
enum class ViewPeriod : std::uint8_t { Day = 0, Week = 1, Month = 2, Everything = 3 };
std::string_view view_period_label(ViewPeriod period);

std::string view_who_text(const core::ViewRecord& view);  // "code {}" for a model code
std::string via_label(const core::ViewRecord& view);      // "Kivoro", "Unity viewer ({})", ...

// The lower-cased words of a search text, split at Unicode white space.
std::vector<std::string> search_words(std::string_view search);

struct ViewFilter {
    std::string search;  // words split at white space, each must occur
    std::string model;   // empty: every model (ASCII letter case ignored)
    ViewPeriod period = ViewPeriod::Everything;
    bool hide_staff = false;
    std::string staff_login;
    std::int64_t now = 0;  // Unix seconds
};
// The lower-cased "{model} {name} {who} {address} {how} {app} {agent}" the search words are looked for in.
std::string view_search_text(const core::ViewRecord& view);
std::vector<std::string> view_search_texts(const std::vector<core::ViewRecord>& views);
// Whether the view passes; `words` are the lower-cased search words;
// `search_text`, when given, is the view's view_search_text.
bool view_matches(const core::ViewRecord& view, const ViewFilter& filter, const std::vector<std::string>& words,
                  const std::string* search_text = nullptr);
// Indices of the matching views, in list order (`search_texts`, when given, one per view).
std::vector<std::size_t> matching_views(const std::vector<core::ViewRecord>& views, const ViewFilter& filter,
                                        const std::vector<std::string>* search_texts = nullptr);

// A read view log with what the tab works out once per read (on the reading worker).
struct ReadViews {
    core::ViewLog log;
    std::vector<std::string> search_texts;
    bool mostly_local = false;
};
ReadViews prepare_views(core::ViewLog log);

// The name of a model filter: the first totals entry of that model (ASCII
// case ignored), else the first view of it; "" when neither.
std::string model_filter_label(const core::ViewLog& log, std::string_view model);
// "{login} {n}" and "code {code} {n}" items, most views first, then by name; " · " between.
std::string from_text(const core::ModelViews& entry);
// Empty, "::1" or "127.0.0.1": an address the web front put in for the visitor's.
bool is_local_address(std::string_view address);
// At least nine in ten views carry a local address.
bool mostly_local_addresses(const std::vector<core::ViewRecord>& views);
// "{} of {} views shown (since {}) · {} login{} or code{} · {} address{}"
// over the matching views; `oldest` is the shown time of the oldest view read.
std::string views_summary_line(const std::vector<core::ViewRecord>& views, const std::vector<std::size_t>& matching,
                               const std::string& oldest);

std::string csv_field(std::string_view text);
// The header line and one line per matching view, each ended by "\r\n".
std::string views_csv(const std::vector<core::ViewRecord>& views, const std::vector<std::size_t>& matching);

}  // namespace kivoro::app
