#include "kivoro/env/environment.hpp"

#include <cstdlib>
#include <variant>

#include "kivoro/text/utf16.hpp"

namespace kivoro::env {

std::optional<std::string> environment_text(const char* name) {
#ifdef _WIN32
    auto wide_name = text::to_wide(name);
    if (!std::holds_alternative<std::wstring>(wide_name)) return std::nullopt;
    const wchar_t* value = _wgetenv(std::get<std::wstring>(wide_name).c_str());
    if (!value) return std::nullopt;
    auto utf8 = text::from_wide(value);
    if (auto* s = std::get_if<std::string>(&utf8)) return *s;
    return std::nullopt;
#else
    const char* value = std::getenv(name);
    if (!value || !std::holds_alternative<std::u16string>(text::utf8_to_utf16(value))) return std::nullopt;
    return std::string(value);
#endif
}

}  // namespace kivoro::env
