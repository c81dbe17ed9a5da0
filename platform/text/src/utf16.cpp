/*
 * Converts between UTF-8 and UTF-16 and builds the path functions on top. The strict converters
 * read one code point at a time, append it in the other encoding and stop at the first bad
 * sequence; the reader leaves the position there, and the error sentence is made from it. The
 * lossy converter uses the same UTF-16 reader but writes U+FFFD and steps on. Path functions wrap
 * a conversion error in a sentence that quotes the path in its lossy form.
 */
#include "kivoro/text/utf16.hpp"

#include <cstdint>

namespace kivoro::text {
namespace {

// Fills a fixed width from the last digit backwards, keeping leading zeros: hex(10, 2) gives "0A".
// Digits beyond the width are dropped.
std::string hex(uint32_t value, int digits) {
    static constexpr char d[] = "0123456789ABCDEF";
    std::string out(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = d[value & 15];
    return out;
}

// One code point from `in` at `pos` (advanced past it); none, with `pos`
// left at the bad byte, for an invalid sequence.
bool next_utf8(std::string_view in, std::size_t& pos, char32_t& out) {
    const Utf8Step s = decode_utf8(in, pos);
    if (!s.valid) return false;
    out = s.code_point;
    pos += s.length;
    return true;
}

// One code point from UTF-16 at `pos`; none for an unpaired surrogate.
bool next_utf16(std::u16string_view in, std::size_t& pos, char32_t& out) {
    const char16_t u = in[pos];
    if (u < 0xD800 || u > 0xDFFF) {
        out = u;
        ++pos;
        return true;
    }
    // A high surrogate counts only with a low one right after it; the bound is checked before that
    // unit is read. A lone low one, or a high one at the end, falls through to false with pos
    // unmoved.
    if (u <= 0xDBFF && pos + 1 < in.size() && in[pos + 1] >= 0xDC00 && in[pos + 1] <= 0xDFFF) {
        // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
        // = 0x1F600.
        out = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(in[pos + 1]) - 0xDC00);
        pos += 2;
        return true;
    }
    return false;
}

void append_utf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out += static_cast<char16_t>(cp);
    } else {
        // The reverse of next_utf16: 0x1F600 less 0x10000 is 0xF600, whose upper bits 0x3D give
        // D83D and whose low ten bits 0x200 give DE00.
        out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
        out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
}

std::string bad_utf8_text(std::string_view in, std::size_t pos) {
    return "The text is not valid UTF-8: byte " + std::to_string(pos + 1) + " (0x" +
           hex(static_cast<unsigned char>(in[pos]), 2) + ") does not begin a whole character.";
}

std::string bad_utf16_text(std::u16string_view in, std::size_t pos) {
    return "The text holds an unpaired surrogate (U+" + hex(in[pos], 4) + " at position " + std::to_string(pos + 1) +
           ") and cannot be written as UTF-8.";
}

// UTF-8 of `in`, each unpaired surrogate as U+FFFD.
std::string lossy_utf16(std::u16string_view in) {
    std::string out;
    for (std::size_t pos = 0; pos < in.size();) {
        char32_t cp = 0;
        if (!next_utf16(in, pos, cp)) {
            cp = kReplacementCharacter;
            // next_utf16 does not move on failure, so without this step the loop would never end.
            // Only the one bad unit is skipped.
            ++pos;
        }
        append_utf8(out, cp);
    }
    return out;
}

std::string in_quotes(std::string_view shown) { return "\"" + std::string(shown) + "\""; }

}  // namespace

Converted<std::u16string> utf8_to_utf16(std::string_view utf8) {
    std::u16string out;
    // Enough for the whole result: no UTF-8 sequence has fewer bytes than its UTF-16 form has
    // units.
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        char32_t cp = 0;
        if (!next_utf8(utf8, pos, cp)) return ConversionError{bad_utf8_text(utf8, pos)};
        append_utf16(out, cp);
    }
    return out;
}

Converted<std::string> utf16_to_utf8(std::u16string_view utf16) {
    std::string out;
    // The upper bound: a single unit needs at most three bytes, and a surrogate pair takes four
    // for its two units.
    out.reserve(utf16.size() * 3);
    for (std::size_t pos = 0; pos < utf16.size();) {
        char32_t cp = 0;
        if (!next_utf16(utf16, pos, cp)) return ConversionError{bad_utf16_text(utf16, pos)};
        append_utf8(out, cp);
    }
    return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view utf16) { return lossy_utf16(utf16); }

Converted<std::filesystem::path> path_from_utf8(std::string_view utf8) {
    // NUL is valid UTF-8 and would pass the conversion below, so it is looked for first. The
    // message quotes only what stands before it.
    if (utf8.find('\0') != std::string_view::npos)
        return ConversionError{"The path " + in_quotes(utf8_lossy(utf8.substr(0, utf8.find('\0')))) +
                               " holds a NUL character."};
    // The conversion serves only as a check and its text is dropped. After it, the replacement
    // utf8_path does on Windows has nothing left to change.
    if (auto wide = utf8_to_utf16(utf8); !wide.ok())
        return ConversionError{"The path " + in_quotes(utf8_lossy(utf8)) +
                               " is not a valid name: " + wide.error().text};
    return utf8_path(utf8);
}

std::filesystem::path utf8_path(std::string_view utf8) {
#ifdef _WIN32
    const std::string valid = utf8_lossy(utf8);
    // The char8_t string tells path that the bytes are UTF-8; Windows would read plain char in the
    // active code page.
    return std::filesystem::path(std::u8string(valid.begin(), valid.end()));
#else
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
#endif
}

Converted<std::string> path_to_utf8(const std::filesystem::path& path) {
#ifdef _WIN32
    const std::wstring& native = path.native();
    auto text = utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(native.data()), native.size()));
    if (!text.ok())
        return ConversionError{"The path " + in_quotes(path_display(path)) +
                               " is not Unicode text: " + text.error().text};
    return text;
#else
    const std::string& native = path.native();
    // Again only a check: the path's own bytes are returned, not a converted copy.
    if (auto wide = utf8_to_utf16(native); !wide.ok())
        return ConversionError{"The path " + in_quotes(utf8_lossy(native)) +
                               " is not Unicode text: " + wide.error().text};
    return native;
#endif
}

std::string path_display(const std::filesystem::path& path) {
#ifdef _WIN32
    const std::wstring& native = path.native();
    return utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(native.data()), native.size()));
#else
    return utf8_lossy(path.native());
#endif
}

#ifdef _WIN32
// The casts between wchar_t and char16_t pointers keep the element count, which holds only while
// both have the same size.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

Converted<std::wstring> to_wide(std::string_view utf8) {
    auto wide = utf8_to_utf16(utf8);
    if (!wide.ok()) return wide.error();
    const std::u16string& w = wide.value();
    return std::wstring(w.begin(), w.end());
}

Converted<std::string> from_wide(std::wstring_view wide) {
    return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

std::string from_wide_lossy(std::wstring_view wide) {
    return utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}
#endif

}  // namespace kivoro::text
