// The one UTF-8 decoder and encoder of the program, header-only so every
// layer uses it. An ill-formed sequence is read as U+FFFD once per maximal
// subpart (the longest start of a well-formed sequence, else one byte):
// "F0 9F 98" is one replacement, "C0 AF" two, "ED A0 80" three.
// Pure functions; any thread; nothing throws but allocation.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivoro::text {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// One character read at a byte offset.
struct Utf8Step {
    char32_t code_point;  // U+FFFD when not valid
    std::size_t length;   // bytes read: the sequence, or the maximal subpart; at least 1
    bool valid;
};

// Decodes the sequence at byte `pos` (below text.size()) by the byte ranges
// of Unicode's table of well-formed UTF-8.
constexpr Utf8Step decode_utf8(std::string_view text, std::size_t pos) noexcept {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t n = 0;
    char32_t cp = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2, cp = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3, cp = lead & 0x0Fu;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4, cp = lead & 0x07u;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return {kReplacementCharacter, 1, false};
    }
    for (std::size_t k = 1; k < n; ++k) {
        if (pos + k >= text.size()) return {kReplacementCharacter, k, false};
        const auto b = static_cast<unsigned char>(text[pos + k]);
        if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return {kReplacementCharacter, k, false};
        cp = (cp << 6) | (b & 0x3Fu);
    }
    return {cp, n, true};
}

constexpr bool is_valid_utf8(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step s = decode_utf8(text, i);
        if (!s.valid) return false;
        i += s.length;
    }
    return true;
}

// Appends the UTF-8 form of a Unicode scalar value (not a surrogate, at most U+10FFFF).
inline void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The bytes as valid UTF-8: each maximal subpart of an ill-formed sequence
// becomes U+FFFD, all else is kept.
inline std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Step s = decode_utf8(bytes, i);
        if (s.valid) out.append(bytes.substr(i, s.length));
        else append_utf8(out, kReplacementCharacter);
        i += s.length;
    }
    return out;
}

}  // namespace kivoro::text
