// Unicode text helpers over ICU: normalisation form C, full case mapping,
// white-space and alphanumeric classes. Texts are UTF-8; invalid sequences
// are treated as U+FFFD, one per maximal subpart (ICU's rule too).
// Pure functions; any thread (ICU's shared normalizers are thread-safe).
// Nothing fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivoro::core::unicode {

std::string nfc(std::string_view text);
std::string to_upper(std::string_view text);  // full mapping, e.g. "ß" -> "SS"
std::string to_lower(std::string_view text);
// Full upper-case mapping of one code point (one or more code points).
std::u32string upper_mapping(char32_t cp);
// Strips leading and trailing code points with the White_Space property.
std::string trim(std::string_view text);
// The same, as a view into `text` (no allocation).
std::string_view trim_view(std::string_view text);
bool is_whitespace(char32_t cp);
bool is_alphanumeric(char32_t cp);  // Alphabetic or Numeric (Nd, Nl, No)
// Decodes the code point at byte `pos` and moves `pos` past it; an invalid or
// cut-off sequence gives U+FFFD and advances past its maximal subpart (as
// utf8_lossy). `pos` must be below text.size().
char32_t next_code_point(std::string_view text, std::size_t& pos);
std::u32string to_utf32(std::string_view text);
std::string to_utf8(std::u32string_view text);
std::size_t code_point_count(std::string_view text);

}  // namespace kivoro::core::unicode
