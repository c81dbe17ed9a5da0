/*
 * Looks up one environment variable and returns its value only when it converts cleanly between
 * UTF-8 and UTF-16.
 */
#include "kivoro/env/environment.hpp"

#include <cstdlib>
#include <variant>

#include "kivoro/text/utf16.hpp"

namespace kivoro::env {

std::optional<std::string> environment_text(const char* name) {
#ifdef _WIN32
    auto wide_name = text::to_wide(name);
    if (!wide_name.ok()) return std::nullopt;
    const wchar_t* value = _wgetenv(wide_name.value().c_str());
    if (!value) return std::nullopt;
    auto utf8 = text::from_wide(value);
    if (utf8.ok()) return utf8.value();
    return std::nullopt;
#else
    const char* value = std::getenv(name);
    // The converted text is dropped; the conversion serves only to check that the value is valid
    // UTF-8.
    if (!value || !text::utf8_to_utf16(value).ok()) return std::nullopt;
    return std::string(value);
#endif
}

}  // namespace kivoro::env
