/*
 * Reads the view statistics a server keeps and turns them into sorted lists for display. A summary
 * file gives one entry per model, and monthly logs give single views, one JSON object per line.
 * The logs are read backwards in pieces, so the newest lines come first and reading can stop early
 * without fetching the rest. The line reader adds to one shared result, which carries the records,
 * the count of unreadable lines and whether reading stopped early. Problems with one file are
 * noted and the others are still tried; the lists are sorted at the end.
 */
#include "kivoro/publishing/views.hpp"

#include <algorithm>
#include <cstdio>

#include "kivoro/core/base/date_time.hpp"
#include "kivoro/core/base/text.hpp"
#include "kivoro/core/base/unicode.hpp"
#include "kivoro/remote/store_paths.hpp"

namespace kivoro::core {

using strict_json::Value;

namespace {

// A non-negative integer as written, else 0 (fractions, signs, texts).
std::uint64_t count_of(const Value* v) {
    std::uint64_t out = 0;
    if (!v || !strict_json::read_u64(*v, out)) return 0;
    return out;
}

// Does no bounds check: the caller must know that from + n lies within the text.
bool digits(std::string_view s, std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < from + n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}
// Expects characters already tested with digits(). The callers pass at most four, so the int
// cannot overflow.
int number(std::string_view s, std::size_t from, std::size_t n) {
    int v = 0;
    for (std::size_t i = from; i < from + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
}

// Largest count first; equal counts go by name, so the order does not depend on the file.
void sort_counts(std::vector<NamedCount>& list) {
    std::stable_sort(list.begin(), list.end(), [](const NamedCount& a, const NamedCount& b) {
        return a.count != b.count ? a.count > b.count : a.name < b.name;
    });
}

}  // namespace

// Turns a date and time such as "2024-05-01T12:00:00Z" into seconds since 1970 in UTC, or nullopt
// when the text has another shape.
std::optional<std::int64_t> parse_utc_date_time(std::string_view raw) {
    std::string_view s = unicode::trim_view(raw);
    // The length is tested first, because the fixed positions after it, and the digit tests below,
    // index the text without checks.
    if (s.size() < 19 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
        return std::nullopt;
    if (!digits(s, 0, 4) || !digits(s, 5, 2) || !digits(s, 8, 2) || !digits(s, 11, 2) || !digits(s, 14, 2) ||
        !digits(s, 17, 2))
        return std::nullopt;
    int year = number(s, 0, 4), month = number(s, 5, 2), day = number(s, 8, 2);
    int hour = number(s, 11, 2), minute = number(s, 14, 2), second = number(s, 17, 2);
    // Second 60 is let through for leap seconds and counts as the first second of the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    std::size_t pos = 19;
    // A fraction is stepped over, so the result is cut to whole seconds, not rounded.
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    }
    std::string_view zone = s.substr(pos);
    std::int64_t offset = 0;
    // A time without a zone is taken as UTC, so the offset stays 0.
    if (zone.empty() || zone == "Z" || zone == "z") {
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(zone, 1, 2) && zone[3] == ':' &&
               digits(zone, 4, 2)) {
        // The offset is how far local time runs ahead of UTC and is subtracted at the end:
        // 12:00:00+02:00 has offset 7200 and gives 10:00:00 UTC.
        offset = number(zone, 1, 2) * 3600 + number(zone, 4, 2) * 60;
        if (zone[0] == '-') offset = -offset;
    } else {
        return std::nullopt;
    }
    // A day beyond its month's end counts on into the next month.
    std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), 1) + (day - 1);
    // For 30 February 2023 the day count is that of 1 February plus 29, which is 2 March.
    return days * 86400 + hour * 3600 + minute * 60 + second - offset;
}

std::string utc_date_time_text(std::int64_t seconds) {
    std::int64_t days = seconds / 86400, rest = seconds % 86400;
    // Division rounds toward zero, so times before 1970 leave a negative rest. For -1 the rest
    // becomes 86399 and the day -1, which prints as 1969-12-31 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    const CivilDate date = civil_from_days(days);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld", static_cast<long long>(date.year),
                  date.month, date.day, static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                  static_cast<long long>(rest % 60));
    return buf;
}

std::vector<NamedCount> read_named_counts(const Value& entry, std::string_view key) {
    std::vector<NamedCount> out;
    // A missing "sources", or a missing list under it, ends as null here and gives an empty list,
    // not an error.
    const Value* counts = strict_json::member(strict_json::member(entry, "sources", Value::Kind::Object), key,
                                              Value::Kind::Object);
    if (!counts) return out;
    for (const auto& m : counts->members) out.push_back({m.key, count_of(&m.value)});
    sort_counts(out);
    return out;
}

Outcome<std::vector<ModelViews>> parse_view_summary(std::string_view bytes) {
    auto parsed = strict_json::parse(bytes);
    if (!parsed) return parsed.error();
    const Value& top = parsed.value();
    const Value* models = strict_json::member(top, "models", Value::Kind::Object);
    // A missing "models" object is an error, while an empty one is a valid summary with no
    // entries.
    if (!models) return failed("it has no models");
    std::vector<ModelViews> out;
    out.reserve(models->members.size());
    for (const auto& m : models->members) {
        ModelViews v;
        v.model = m.key;
        v.name = m.key;
        // An entry that is not an object still gets a row, named by its key, so one odd value does
        // not fail the whole summary.
        if (strict_json::of_kind(&m.value, Value::Kind::Object)) {
            // The key stays as the name when displayName is absent or blank.
            if (std::string n = unicode::trim(strict_json::text_member(m.value, "displayName")); !n.empty()) v.name = n;
            v.total_views = count_of(m.value.find("totalViews"));
            if (const Value* t = strict_json::member(m.value, "lastViewedAtUtc", Value::Kind::String))
                v.last_viewed = parse_utc_date_time(t->text);
            v.logins = read_named_counts(m.value, "logins");
            v.model_codes = read_named_counts(m.value, "modelCodes");
        }
        out.push_back(std::move(v));
    }
    return out;
}

namespace {

// Takes the lines of a view log from the last to the first, up to a limit of records.
// A line longer than `longest` bytes counts as unreadable.
struct LineTaker {
    // Held by reference: the result must outlive the taker, and several calls add to the same one.
    ViewLines& out;
    std::uint64_t limit;
    std::size_t longest = SIZE_MAX;

    // A line too long to be read; false once the limit stops the reading.
    bool take_overlong() {
        // The limit counts records, not lines. Once it is reached, an overlong line stops the
        // reading instead of being counted as unreadable.
        if (out.records.size() >= limit) {
            out.stopped = true;
            return false;
        }
        ++out.unreadable;
        return true;
    }

    // One line without its "\n"; false once the limit stops the reading.
    bool take(std::string_view raw) {
        if (raw.size() > longest) return take_overlong();
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        // Bytes that are not UTF-8 read as U+FFFD; a line break never lies inside a sequence.
        std::string repaired;
        if (!is_valid_utf8(raw)) raw = repaired = utf8_lossy(raw);
        std::string_view line = unicode::trim_view(raw);
        if (line.empty()) return true;
        // Tested after the blank line check, so stopped is set only when a line with content was
        // really left unread.
        if (out.records.size() >= limit) {
            out.stopped = true;
            return false;
        }
        auto parsed = strict_json::parse(line);
        // A line that is not JSON leaves v null; the lookups below then find nothing and the line
        // is counted as unreadable.
        const Value* v = parsed ? &parsed.value() : nullptr;
        const Value* t = strict_json::member(v, "t", Value::Kind::String);
        const Value* model = strict_json::member(v, "model", Value::Kind::String);
        std::optional<std::int64_t> time;
        if (t) time = parse_utc_date_time(t->text);
        // Only the time and the model are required. A line lacking either is counted and the
        // reading goes on.
        if (!time || !model || model->text.empty()) {
            ++out.unreadable;
            return true;
        }
        ViewRecord r;
        r.time = *time;
        r.model = model->text;
        r.name = strict_json::text_member(*v, "name");
        if (r.name.empty()) r.name = r.model;
        r.by_model_code = strict_json::text_member(*v, "kind") == "modelCode";
        r.who = strict_json::text_member(*v, "who");
        r.address = strict_json::text_member(*v, "ip");
        r.via = strict_json::text_member(*v, "via");
        r.platform = strict_json::text_member(*v, "platform");
        r.agent = strict_json::text_member(*v, "agent");
        out.records.push_back(std::move(r));
        return true;
    }

    // Every line of `text` from its last to its first; false once stopped.
    bool take_all(std::string_view text) {
        std::size_t end = text.size();
        for (;;) {
            // The search starts before the line break already used. At end 0 it is skipped, since
            // end - 1 would wrap around. "a\nb\n" yields an empty line, then "b", then "a".
            const std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
            const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
            if (!take(text.substr(start, end - start))) return false;
            if (start == 0) return true;
            end = start - 1;  // the "\n" before the line just read
        }
    }
};

}  // namespace

std::pair<std::vector<ViewRecord>, std::uint64_t> parse_view_lines(std::string_view text, std::uint64_t limit,
                                                                   bool* stopped) {
    ViewLines lines;
    LineTaker{lines, limit}.take_all(text);
    if (stopped) *stopped = lines.stopped;
    return {std::move(lines.records), lines.unreadable};
}

// Gives records newest line first while holding about one piece and one partial line at a time. A
// failed read returns the error and drops the records gathered so far.
remote::Result<ViewLines> read_view_lines(const ReadPart& read_part, std::uint64_t size, std::uint64_t limit,
                                          std::size_t piece, std::size_t longest_line, std::uint64_t most_bytes) {
    ViewLines lines;
    LineTaker taker{lines, limit, longest_line};
    if (size == 0) return lines;
    // Only the last `most_bytes` are fetched; the line cut there is dropped.
    const std::uint64_t floor = size > most_bytes ? size - most_bytes : 0;
    // From the file's end back, a piece at a time. `tail` holds the end of
    // the line whose start lies in the pieces still to read; once that line
    // is longer than `longest_line` it is dropped (`overlong`).
    std::string tail;
    // While this is set, tail is empty and the pieces being read belong to a line already given
    // up.
    bool overlong = false;
    for (std::uint64_t at = size; at > floor;) {
        // A piece size of 0 is raised to 1, otherwise the loop would not advance. The last piece
        // shrinks so that it ends exactly at floor.
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(std::max<std::size_t>(piece, 1), at - floor));
        at -= n;
        auto got = read_part(at, n);
        if (!got) return got.error();
        // A short part would put the wrong bytes next to tail and join two unrelated lines, so it
        // ends the read.
        if (got.value().size() != n)
            return remote::StoreError{remote::ErrorKind::UnexpectedEof, "it became shorter while it was read"};
        std::string text(reinterpret_cast<const char*>(got.value().data()), n);
        const std::size_t first = text.find('\n');
        // The whole piece lies inside one line, so it goes in front of tail. The length is tested
        // before it is added, which keeps tail within longest_line.
        if (first == std::string::npos) {
            if (!overlong && text.size() + tail.size() > longest_line) {
                overlong = true;
                tail.clear();
            }
            if (!overlong) tail.insert(0, text);
            continue;
        }
        if (overlong) {
            // The dropped line began after this piece's last line break.
            if (!taker.take_overlong()) return lines;
            overlong = false;
            // Whole lines lie between the first and last line break; what follows the last one
            // belongs to the dropped line. With a single break there are none.
            const std::size_t last = text.rfind('\n');
            if (last > first && !taker.take_all(std::string_view(text).substr(first + 1, last - first - 1)))
                return lines;
        } else {
            // With pieces of 4, "aa\nbb\ncc" gives "b\ncc" first: "cc" is taken and "b" becomes
            // tail. The next piece "aa\nb" plus "b" yields "bb", and "aa" remains for the end.
            text += tail;
            if (!taker.take_all(std::string_view(text).substr(first + 1))) return lines;
        }
        // The start of this line may lie in an earlier piece, so it is not parsed yet.
        tail.assign(text, 0, first);
        if (tail.size() > longest_line) {
            overlong = true;
            tail.clear();
        }
    }
    // With the whole file read, tail is its first line and still has to be taken. Above a floor it
    // may be cut, so it is dropped and the result marked as incomplete.
    if (floor > 0) lines.stopped = true;
    else if (overlong) taker.take_overlong();
    else taker.take(tail);
    return lines;
}

// Accepts names shaped like "2024-05.jsonl", 13 characters. The size test comes before the digit
// tests, which index without checks.
bool is_view_log_file(const remote::StoreEntry& e) {
    const std::string& n = e.name;
    return !e.is_dir && n.size() == 13 && digits(n, 0, 4) && n[4] == '-' && digits(n, 5, 2) &&
           n.compare(7, 6, ".jsonl") == 0;
}

std::string browser_and_platform(std::string_view raw) {
    std::string agent = unicode::trim(raw);
    if (agent.empty()) return "";
    if (agent.size() >= 15 && agent.starts_with("CalvorinKivoro/")) return "Kivoro " + agent.substr(15);
    auto has = [&](std::string_view s) { return agent.find(s) != std::string::npos; };
    // The order matters, since agents name several systems: Android ones also say "Linux", and
    // iPhone ones say "like Mac OS X". The more specific word has to be tested first.
    std::string platform = has("Android")                        ? "Android"
                           : has("iPhone") || has("iPad")        ? "iOS"
                           : has("Windows")                      ? "Windows"
                           : has("Macintosh") || has("Mac OS X") ? "Mac"
                           : has("CrOS")                         ? "ChromeOS"
                           : has("Linux")                        ? "Linux"
                                                                 : "";
    // The same holds here: Edge and Opera agents also contain "Chrome/", and Chrome ones contain
    // "Safari/", so Safari comes last.
    std::string browser = has("Edg/") || has("EdgA/") || has("EdgiOS/") ? "Edge"
                          : has("OPR/")                                 ? "Opera"
                          : has("Firefox/") || has("FxiOS/")            ? "Firefox"
                          : has("CriOS/") || has("Chrome/")             ? "Chrome"
                          : has("Safari/")                              ? "Safari"
                                                                        : "";
    if (!platform.empty() && !browser.empty()) return platform + " \u00B7 " + browser;
    if (!platform.empty()) return platform;
    if (!browser.empty()) return browser;
    if (unicode::code_point_count(agent) <= 40) return agent;
    // Cuts after 40 code points rather than 40 bytes, so a multi-byte character is not split. The
    // test above ensures there are more than 40 to step over.
    std::size_t p = 0;
    for (int i = 0; i < 40; ++i) unicode::next_code_point(agent, p);
    return agent.substr(0, p) + "\u2026";
}

namespace {

// Keeps the first problem met; the later ones add nothing the user can act on.
void note_problem(ViewLog& log, std::string problem) {
    if (log.problem.empty()) log.problem = std::move(problem);
}

// The per-model summary, model_views.json; a missing file is no problem.
void read_view_summary(remote::FileStore& store, const std::string& folder, ViewLog& log) {
    auto summary = store.read(remote::join_remote_path(folder, "model_views.json"));
    if (!summary.ok()) {
        if (summary.error().kind != remote::ErrorKind::NotFound)
            note_problem(log, "model_views.json on the server could not be read: " + summary.error().message);
        return;
    }
    const auto& b = summary.value();
    auto parsed = parse_view_summary(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    if (!parsed.ok()) note_problem(log, "model_views.json on the server could not be read: " + parsed.error().message);
    else log.models = std::move(parsed.value());
}

// One month's lines from its end: in parts when the store tells its size,
// else (empty, or of a size the store does not tell) read whole.
remote::Result<ViewLines> read_view_month(remote::FileStore& store, const std::string& path,
                                          const remote::StoreEntry& month) {
    // Both ways of reading share this call, so line length and month size are limited alike. The
    // record limit is switched off, because views are counted between months.
    auto read_month = [&](const ReadPart& read_part, std::uint64_t size) {
        return read_view_lines(read_part, size, UINT64_MAX, view_log_piece, view_line_limit, view_month_bytes);
    };
    if (month.size > 0)
        return read_month([&](std::uint64_t at, std::size_t n) { return store.read_part(path, at, n); }, month.size);
    auto whole = store.read(path);
    if (!whole) return whole.error();
    const remote::Bytes& b = whole.value();
    return read_month(
        [&](std::uint64_t at, std::size_t n) -> remote::Result<remote::Bytes> {
            // The reader asks only for ranges inside the size it was given, here b.size(), so both
            // iterators stay within the bytes.
            return remote::Bytes(b.begin() + static_cast<std::ptrdiff_t>(at),
                                 b.begin() + static_cast<std::ptrdiff_t>(at + n));
        },
        b.size());
}

// The months of view_log/, newest first, until view_read_limit views are read.
void read_view_months(remote::FileStore& store, const std::string& folder, ViewLog& log) {
    const std::string log_folder = remote::join_remote_path(folder, "view_log");
    auto listing = store.list(log_folder);
    if (!listing.ok()) {
        if (listing.error().kind != remote::ErrorKind::NotFound)
            note_problem(log, "The view log on the server could not be read: " + listing.error().message);
        return;
    }
    // Set as soon as the folder can be listed, so a log folder without any month still counts as a
    // view log.
    log.has_view_log = true;
    std::vector<remote::StoreEntry> months;
    for (const auto& e : listing.value())
        if (is_view_log_file(e)) months.push_back(e);
    // Four year digits and two month digits make the order of names the order of time, so
    // descending names put the newest month first.
    std::sort(months.begin(), months.end(),
              [](const remote::StoreEntry& a, const remote::StoreEntry& b) { return a.name > b.name; });
    for (const remote::StoreEntry& month : months) {
        // The limit is tested before a file: a month begun is read to
        // its end, or as far back as view_month_bytes reach.
        if (log.views.size() >= view_read_limit) {
            log.cut_short = true;
            return;
        }
        auto read = read_view_month(store, remote::join_remote_path(log_folder, month.name), month);
        if (!read.ok()) {
            note_problem(log, "view_log/" + month.name + " on the server could not be read: " + read.error().message);
            // A month that fails is left out and the older ones are still read.
            continue;
        }
        // The names refer into read, so the records can be moved out of it below.
        auto& [records, unreadable, stopped] = read.value();
        log.unreadable_lines += unreadable;
        std::move(records.begin(), records.end(), std::back_inserter(log.views));
        // With no record limit per month, this means the month was larger than view_month_bytes.
        // Older months are left out, as they would follow the part of this month that was not
        // read.
        if (stopped) {
            log.cut_short = true;
            return;
        }
    }
}

}  // namespace

ViewLog read_view_log(const PublishServer& server) {
    ViewLog log;
    const std::string folder = remote::join_remote_path(server.root, "Server");
    // The summary comes first, so if both steps meet a problem, its message is the one kept.
    read_view_summary(*server.store, folder, log);
    read_view_months(*server.store, folder, log);
    // Lines are appended in reading order, which need not match their times exactly. Views with
    // equal times keep that order, the later line first.
    std::stable_sort(log.views.begin(), log.views.end(),
                     [](const ViewRecord& a, const ViewRecord& b) { return a.time > b.time; });
    // Models with a known last view come first, newest on top; the rest, and ties, go by model.
    // Testing has_value first also keeps the comparison from reading an empty time.
    std::stable_sort(log.models.begin(), log.models.end(), [](const ModelViews& a, const ModelViews& b) {
        if (a.last_viewed.has_value() != b.last_viewed.has_value()) return a.last_viewed.has_value();
        if (a.last_viewed && *a.last_viewed != *b.last_viewed) return *a.last_viewed > *b.last_viewed;
        return a.model < b.model;
    });
    return log;
}

}  // namespace kivoro::core
