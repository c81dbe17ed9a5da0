/*
 * Reads the desktop's XBEL list of recently used files and rewrites it as lines of time, tab and
 * path, the form parse_recent_files takes. parse_recent_xbel scans for bookmark tags without a
 * full XML parser, decodes their attributes, and turns the file URI into a path and a timestamp
 * into Unix seconds. A bookmark without a usable local path or time is dropped and the scan goes
 * on. recent_xbel_path tells where the list is kept.
 */
#include "kivoro/publishing/recent_files_xbel.hpp"

#include <cstdlib>

#include "kivoro/core/base/date_time.hpp"
#include "kivoro/core/base/text.hpp"
#include "kivoro/publishing/jobs_scan.hpp"

namespace kivoro::core {
namespace fs = std::filesystem;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An attribute value with the XML entities decoded; none when one is bad.
std::optional<std::string> decode_entities(std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '&') {
            out.push_back(v[i]);
            continue;
        }
        std::size_t semi = v.find(';', i);
        // The semicolon may be at most 12 characters after the "&", so a stray "&" does not pair
        // with one far away.
        if (semi == std::string_view::npos || semi - i > 12) return std::nullopt;
        std::string_view name = v.substr(i + 1, semi - i - 1);
        i = semi;
        if (name == "amp") out.push_back('&');
        else if (name == "lt") out.push_back('<');
        else if (name == "gt") out.push_back('>');
        else if (name == "quot") out.push_back('"');
        else if (name == "apos") out.push_back('\'');
        else if (name.size() > 1 && name[0] == '#') {
            const bool hex = name[1] == 'x' || name[1] == 'X';
            std::string_view digits = name.substr(hex ? 2 : 1);
            if (digits.empty()) return std::nullopt;
            uint32_t cp = 0;
            for (char c : digits) {
                int d = hex ? hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
                if (d < 0) return std::nullopt;
                cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
                // Checked after each digit, so cp is at most 10FFFF before the next multiplication
                // and cannot overflow 32 bits, however many digits follow.
                if (cp > 0x10FFFF) return std::nullopt;
            }
            // NUL and the surrogate range are not characters XML allows, and surrogates have no
            // valid UTF-8 form.
            if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
            append_utf8(out, cp);
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// Both views point into the XML text, with entities still encoded, so they are valid only as long
// as that text is.
struct Attribute {
    std::string_view name;
    std::string_view value;
};

// The attributes of the tag starting after its name at `pos`; `pos` moves
// past its ">" (or to the end). Stops at the first malformed attribute.
std::vector<Attribute> read_attributes(std::string_view xml, std::size_t& pos) {
    std::vector<Attribute> out;
    for (;;) {
        while (pos < xml.size() && is_space(xml[pos])) ++pos;
        if (pos >= xml.size()) return out;
        // A "/" here belongs to a self-closing tag, so both endings are handled by moving past the
        // next ">".
        if (xml[pos] == '>' || xml[pos] == '/') {
            std::size_t close = xml.find('>', pos);
            pos = close == std::string_view::npos ? xml.size() : close + 1;
            return out;
        }
        std::size_t name_start = pos;
        while (pos < xml.size() && !is_space(xml[pos]) && xml[pos] != '=' && xml[pos] != '>') ++pos;
        std::string_view name = xml.substr(name_start, pos - name_start);
        while (pos < xml.size() && is_space(xml[pos])) ++pos;
        if (pos >= xml.size() || xml[pos] != '=') break;
        ++pos;
        while (pos < xml.size() && is_space(xml[pos])) ++pos;
        if (pos >= xml.size() || (xml[pos] != '"' && xml[pos] != '\'')) break;
        char quote = xml[pos++];
        // The value ends at the same kind of quote that opened it, so it may hold the other kind,
        // and a ">" inside it does not end the tag.
        std::size_t end = xml.find(quote, pos);
        if (end == std::string_view::npos) {
            pos = xml.size();
            return out;
        }
        out.push_back({name, xml.substr(pos, end - pos)});
        pos = end + 1;
    }
    // Reached from a malformed attribute. Those read before it are kept, and moving past the ">"
    // lets the caller go on with the next tag.
    std::size_t close = xml.find('>', pos);
    pos = close == std::string_view::npos ? xml.size() : close + 1;
    return out;
}

}  // namespace

// Takes a full date and time with a required zone and returns Unix seconds; a fraction is checked
// but dropped. Anything else, including text after the zone, gives no value.
std::optional<int64_t> parse_iso8601(std::string_view t) {
    auto num = [&](std::size_t at, std::size_t len) -> std::optional<int> {
        if (at + len > t.size()) return std::nullopt;
        int v = 0;
        for (std::size_t i = at; i < at + len; ++i) {
            if (t[i] < '0' || t[i] > '9') return std::nullopt;
            v = v * 10 + (t[i] - '0');
        }
        return v;
    };
    auto year = num(0, 4), month = num(5, 2), day = num(8, 2), hour = num(11, 2), minute = num(14, 2),
         second = num(17, 2);
    // The fields are tested first: a second that parsed proves at least 19 characters, so the
    // separators can be read by index.
    if (!year || !month || !day || !hour || !minute || !second || t[4] != '-' || t[7] != '-' ||
        (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' || t[16] != ':')
        return std::nullopt;
    static const int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // A second of 60 is let through for leap seconds and counts as the first second of the next
    // minute.
    if (*month < 1 || *month > 12 || *day < 1 || *day > month_days[*month - 1] || *hour > 23 || *minute > 59 ||
        *second > 60)
        return std::nullopt;
    std::size_t pos = 19;
    if (pos < t.size() && t[pos] == '.') {
        ++pos;
        std::size_t digits = pos;
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') ++pos;
        if (pos == digits) return std::nullopt;
    }
    int64_t offset = 0;
    if (pos < t.size() && (t[pos] == 'Z' || t[pos] == 'z')) {
        ++pos;
    } else if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
        auto oh = num(pos + 1, 2), om = num(pos + 4, 2);
        // When the offset minutes have parsed, the text is long enough for the colon at pos + 3 to
        // be read.
        if (!oh || !om || t[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
        offset = (t[pos] == '+' ? 1 : -1) * (*oh * 3600 + *om * 60);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != t.size()) return std::nullopt;
    int64_t days = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
    // The offset is subtracted to reach UTC: 1970-01-01T02:00:00+02:00 gives 7200 - 7200 = 0.
    return days * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
}

std::optional<std::string> file_uri_path(std::string_view uri) {
    if (uri.size() < 7 || ascii_lower(uri.substr(0, 7)) != "file://") return std::nullopt;
    std::string_view rest = uri.substr(7);
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && ascii_lower(host) != "localhost") return std::nullopt;
    std::string_view encoded = rest.substr(slash);
    if (encoded.find_first_of("?#") != std::string_view::npos) return std::nullopt;
    std::string path;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
            path.push_back(encoded[i]);
            continue;
        }
        // Both hex digits must be present, so "%4" at the end is refused.
        if (i + 2 >= encoded.size()) return std::nullopt;
        int hi = hex_value(encoded[i + 1]), lo = hex_value(encoded[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        path.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    // Tested after decoding, so "%0A" is caught too. A line break in a path would split its record
    // in recent_lines, and a NUL would cut the path short in system calls.
    if (path.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) return std::nullopt;
    return path;
}

std::vector<XbelEntry> parse_recent_xbel(std::string_view xml) {
    std::vector<XbelEntry> out;
    std::size_t pos = 0;
    for (;;) {
        pos = xml.find("<bookmark", pos);
        if (pos == std::string_view::npos) break;
        pos += 9;
        // The search also hits longer names such as "<bookmark:icon"; only a space, ">" or "/"
        // after the word, or the end of the text, makes it the bookmark tag itself.
        if (pos < xml.size() && !is_space(xml[pos]) && xml[pos] != '>' && xml[pos] != '/') continue;
        std::optional<std::string> href;
        std::optional<int64_t> times[3];  // modified, visited, added
        for (const Attribute& a : read_attributes(xml, pos)) {
            auto value = decode_entities(a.value);
            // One undecodable attribute is ignored alone; the bookmark can still be used if its
            // href and one time are good.
            if (!value) continue;
            if (a.name == "href") href = std::move(value);
            else if (a.name == "modified") times[0] = parse_iso8601(*value);
            else if (a.name == "visited") times[1] = parse_iso8601(*value);
            else if (a.name == "added") times[2] = parse_iso8601(*value);
        }
        if (!href) continue;
        auto path = file_uri_path(*href);
        if (!path) continue;
        // The first time that parsed wins, in the order modified, visited, added, whatever their
        // order in the tag. The break also matters because path has been moved from.
        for (const auto& t : times)
            if (t) {
                out.push_back(XbelEntry{*t, std::move(*path)});
                break;
            }
    }
    return out;
}

// Each entry takes one line, which holds because file_uri_path refuses paths with line breaks.
std::string recent_lines(const std::vector<XbelEntry>& entries) {
    std::string out;
    for (const XbelEntry& e : entries) out += std::to_string(e.time) + "\t" + e.path + "\n";
    return out;
}

std::optional<fs::path> recent_xbel_path() {
    const char* data = std::getenv("XDG_DATA_HOME");
    // Only an absolute XDG_DATA_HOME counts, as the XDG base directory rules ask; a relative or
    // empty one falls back to the folder under HOME.
    if (data && *data == '/') return fs::path(data) / "recently-used.xbel";
    const char* home = std::getenv("HOME");
    if (home && *home) return fs::path(home) / ".local" / "share" / "recently-used.xbel";
    // With neither variable usable there is no place to look, which is not the same as an empty
    // list.
    return std::nullopt;
}

}  // namespace kivoro::core
