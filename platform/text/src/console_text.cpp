/*
 * Turns captured console bytes into UTF-8, on Windows by way of UTF-16 and elsewhere by replacing
 * ill-formed sequences.
 */
#include "kivoro/text/utf16.hpp"
#include "kivoro/text/utf8.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kivoro::text {

std::string console_output_text(std::string_view bytes) {
#ifdef _WIN32
    if (bytes.empty()) return {};
    const int size = static_cast<int>(bytes.size());
    // With no output buffer this call only measures; n counts wide characters, not bytes.
    const int n = ::MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), size, nullptr, 0);
    if (n <= 0) return utf8_lossy(bytes);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), size, wide.data(), n);
    return from_wide_lossy(wide);
#else
    return utf8_lossy(bytes);
#endif
}

}  // namespace kivoro::text
