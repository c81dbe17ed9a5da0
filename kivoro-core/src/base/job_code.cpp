/*
 * Recognizes job codes, finds them in pasted text and builds the links that carry them. A code is
 * either five digits followed by two digits or capitals, or eight digits, and parse_job_code is
 * the one place that decides this. The looser functions hand it their candidates, so a code found
 * in a link obeys the same rule as a typed one.
 */
#include "kivoro/core/base/job_code.hpp"

#include <algorithm>

#include "kivoro/core/base/text.hpp"
#include "kivoro/core/base/unicode.hpp"

namespace kivoro::core {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_capital(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_alnum(char c) { return is_digit(c) || is_capital(c) || (c >= 'a' && c <= 'z'); }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string site_base(std::string_view site_text) {
    return unicode::trim(site_text).empty() ? server_base_url(kDefaultSiteAddress) : server_base_url(site_text);
}

}  // namespace

std::optional<std::string> parse_job_code(std::string_view text) {
    // Upper-cased before the check, so "12345ab" is accepted and returned as "12345AB".
    std::string code = unicode::to_upper(unicode::trim(text));
    bool valid = false;
    if (code.size() == 7)
        valid = std::all_of(code.begin(), code.begin() + 5, is_digit) &&
                std::all_of(code.begin() + 5, code.end(), [](char c) { return is_digit(c) || is_capital(c); });
    else if (code.size() == 8) valid = std::all_of(code.begin(), code.end(), is_digit);
    if (!valid) return std::nullopt;
    return code;
}

std::optional<std::string> parse_project_code(std::string_view text) {
    std::string t = unicode::trim(text);
    if (auto code = parse_job_code(t)) return code;
    for (std::size_t i = 0; i + 3 <= t.size(); ++i) {
        if (upper(t[i]) != 'I' || upper(t[i + 1]) != 'D' || t[i + 2] != '=') continue;
        // "id" must not be the tail of a longer word: "?id=12345AB" matches, "grid=12345AB" does
        // not.
        if (i > 0 && is_ascii_alnum(t[i - 1])) continue;
        std::size_t end = i + 3;
        while (end < t.size() && is_ascii_alnum(t[end])) ++end;
        // The candidate ends at the first character that is no ASCII letter or digit, so
        // "?ID=12345ab&x=1" gives "12345AB". If it is no code, the search goes on.
        if (auto code = parse_job_code(std::string_view(t).substr(i + 3, end - i - 3))) return code;
        i += 2;  // resume three characters after this occurrence
    }
    return std::nullopt;
}

std::string filter_code_input(std::string_view text) {
    // Short input is not checked as a code, so a half-typed one survives. Longer or mixed text is
    // searched for a code first, and otherwise keeps its first eight letters and digits: "12-34
    // 5a" becomes "12345A".
    if (text.size() <= 8 && std::all_of(text.begin(), text.end(), is_ascii_alnum)) {
        std::string out(text);
        std::transform(out.begin(), out.end(), out.begin(), upper);
        return out;
    }
    if (auto code = parse_project_code(text)) return *code;
    std::string out;
    for (char c : text) {
        if (out.size() == 8) break;
        if (is_ascii_alnum(c)) out.push_back(upper(c));
    }
    return out;
}

std::string viewer_link(std::string_view site_text, std::string_view code) {
    return site_base(site_text) + "/viewer/main/?id=" + percent_encode(unicode::trim(code));
}

std::string privacy_link(std::string_view site_text) { return site_base(site_text) + "/privacy.html"; }

std::string installer_link(std::string_view site_text) {
    return site_base(site_text) + "/downloads/Calvorin-Kivoro-Windows.msi";
}

}  // namespace kivoro::core
