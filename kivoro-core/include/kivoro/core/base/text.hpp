// Small text helpers shared by every layer: byte-level encodings of texts,
// UTF-8 checks and appends, ASCII case and lower-case hexadecimal.
// Pure functions; any thread.
// Nothing fails (invalid UTF-8 is reported or replaced, as each helper says).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kivoro/text/utf8.hpp"

namespace kivoro::core {

// RFC 3986 unreserved bytes kept; every other byte as upper-case %XX.
std::string percent_encode(std::string_view text);

// Length of the well-formed UTF-8 sequence that starts at byte `pos`, or 0
// when none does (overlong forms, surrogates, values above U+10FFFF, cut-off
// sequences). `pos` must be below text.size().
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);
// The one decoder and encoder (kivoro/text/utf8.hpp): is_valid_utf8;
// utf8_lossy, each maximal subpart of an ill-formed sequence as U+FFFD;
// append_utf8 of a Unicode scalar value.
using text::append_utf8;
using text::decode_utf8;
using text::is_valid_utf8;
using text::utf8_lossy;
using text::Utf8Step;

// ASCII letters only; every other byte compares as itself.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix);

// Text from outside made safe for one log line: line breaks, tabs and the
// other C0 controls, DEL, the C1 controls and U+2028/U+2029 become visible
// escapes ("\n", "\r", "\t", "\x1B", "\u2028"); all else is kept as it is.
std::string log_safe(std::string_view text);

// Two lower-case hexadecimal digits a byte.
std::string hex_lower(std::span<const uint8_t> bytes);

}  // namespace kivoro::core
