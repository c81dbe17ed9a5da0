// The server's view statistics: the totals of Server/model_views.json and the
// single views of Server/view_log/YYYY-MM.jsonl, newest first up to 50000
// views, within a month's file too. The read never fails as a whole: the first problem met is
// reported inside the result.
// Any thread; read_view_log blocks on the store.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kivoro/core/base/result.hpp"
#include "kivoro/core/base/strict_json.hpp"
#include "kivoro/publishing/server_config.hpp"

namespace kivoro::core {

struct NamedCount {
    std::string name;
    std::uint64_t count = 0;
    bool operator==(const NamedCount&) const = default;
};
struct ModelViews {
    std::string model;
    std::string name;
    std::uint64_t total_views = 0;
    std::optional<std::int64_t> last_viewed;
    std::vector<NamedCount> logins;
    std::vector<NamedCount> model_codes;
    bool operator==(const ModelViews&) const = default;
};
struct ViewRecord {
    std::int64_t time = 0;
    std::string model;
    std::string name;
    bool by_model_code = false;
    std::string who;
    std::string address;
    std::string via;
    std::string platform;
    std::string agent;
    bool operator==(const ViewRecord&) const = default;
};
struct ViewLog {
    std::vector<ModelViews> models;  // most recently viewed first
    std::vector<ViewRecord> views;   // newest first
    std::string problem;             // the first problem met; empty when none
    std::uint64_t unreadable_lines = 0;
    bool has_view_log = false;
    bool cut_short = false;
};

// Months are read, newest first, until this many views are in; the month
// that passes it is still read to its end.
inline constexpr std::uint64_t view_read_limit = 50000;
// Bytes of a month's file fetched at a time, and the longest line read.
inline constexpr std::size_t view_log_piece = 1 << 20;
inline constexpr std::size_t view_line_limit = 1 << 20;
// The most of one month's file read, from its end: a larger file (far more
// than a month of views) gives only its newest lines, and the log is cut short.
inline constexpr std::uint64_t view_month_bytes = 32u << 20;

ViewLog read_view_log(const PublishServer& server);
Outcome<std::vector<ModelViews>> parse_view_summary(std::string_view bytes);
// Records from the last line to the first, and the count of unreadable lines
// read; bytes that are not UTF-8 read as U+FFFD. Stops before the record
// past `limit` (then `stopped` is set, when given): the lines before it are
// not looked at.
std::pair<std::vector<ViewRecord>, std::uint64_t> parse_view_lines(std::string_view text,
                                                                   std::uint64_t limit = UINT64_MAX,
                                                                   bool* stopped = nullptr);
// The records of a file of `size` bytes as parse_view_lines gives them,
// fetched through `read_part` (FileStore::read_part of the file, on the
// caller's thread) from the end back in pieces of `piece` bytes, so that
// memory stays bounded by about two pieces and the records: the pieces
// before the record past `limit` are never fetched. A line longer than
// `longest_line` bytes counts as unreadable. Only the last `most_bytes` of
// the file are fetched: a larger file gives the lines after the first line
// break there, and `stopped` is set. Fails with the first failure
// of `read_part`, or UnexpectedEof when the file became shorter meanwhile.
struct ViewLines {
    std::vector<ViewRecord> records;
    std::uint64_t unreadable = 0;
    bool stopped = false;
};
using ReadPart = std::function<remote::Result<remote::Bytes>(std::uint64_t offset, std::size_t length)>;
remote::Result<ViewLines> read_view_lines(const ReadPart& read_part, std::uint64_t size,
                                          std::uint64_t limit = UINT64_MAX, std::size_t piece = view_log_piece,
                                          std::size_t longest_line = view_line_limit,
                                          std::uint64_t most_bytes = UINT64_MAX);
std::vector<NamedCount> read_named_counts(const strict_json::Value& entry, std::string_view key);
std::optional<std::int64_t> parse_utc_date_time(std::string_view text);
std::string utc_date_time_text(std::int64_t seconds);
std::string browser_and_platform(std::string_view agent);
bool is_view_log_file(const remote::StoreEntry& entry);

}  // namespace kivoro::core
