#include "kivoro/core/base/site.hpp"

#include "kivoro/core/base/unicode.hpp"

namespace kivoro::core {

std::string server_base_url(std::string_view server_text) {
    std::string s = unicode::trim(server_text);
    while (!s.empty() && s.back() == '/') s.pop_back();
    if (s.starts_with("http://") || s.starts_with("https://")) return s;
    return "https://" + s;
}

}  // namespace kivoro::core
