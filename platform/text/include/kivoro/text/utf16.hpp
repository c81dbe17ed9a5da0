// UTF-8 <-> UTF-16, the one conversion between our text (UTF-8 everywhere)
// and the wide text of Windows calls. Strict both ways: invalid UTF-8
// (overlong forms, encoded surrogates, values past U+10FFFF, cut sequences)
// and unpaired surrogates are refused with a finished sentence saying where;
// nothing here throws. Paths: from and to UTF-8 on every system (a path that
// is not Unicode text, or holds a NUL, gives a sentence).
// Pure functions; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kivoro/platform_result.hpp"
#include "kivoro/text/utf8.hpp"  // utf8_lossy, for messages

namespace kivoro::text {

struct ConversionError {
    std::string text;
};

template <class T>
using Converted = PlatformResult<T, ConversionError, "conversion">;

Converted<std::u16string> utf8_to_utf16(std::string_view utf8);
Converted<std::string> utf16_to_utf8(std::u16string_view utf16);
// As utf16_to_utf8, each unpaired surrogate becoming U+FFFD: for system
// messages and names shown to the user, never for names used again.
std::string utf16_to_utf8_lossy(std::u16string_view utf16);

// A path from UTF-8 text and back.
Converted<std::filesystem::path> path_from_utf8(std::string_view utf8);
Converted<std::string> path_to_utf8(const std::filesystem::path& path);
// A path as UTF-8 for a message: never fails (lossy).
std::string path_display(const std::filesystem::path& path);
// A path from UTF-8 text; never throws. Windows names files in UTF-16, where
// bytes that are not UTF-8 cannot stand: there they are replaced (U+FFFD);
// elsewhere a name's bytes are kept as they are.
std::filesystem::path utf8_path(std::string_view utf8);

// What a console program wrote to a pipe, as UTF-8. Windows console
// programs (reg.exe) write in the OEM code page there; elsewhere the bytes
// are UTF-8. Invalid sequences become U+FFFD.
std::string console_output_text(std::string_view bytes);

#ifdef _WIN32
// The wide text of Windows calls (wchar_t is UTF-16 there).
Converted<std::wstring> to_wide(std::string_view utf8);
Converted<std::string> from_wide(std::wstring_view wide);
std::string from_wide_lossy(std::wstring_view wide);
#endif

}  // namespace kivoro::text
