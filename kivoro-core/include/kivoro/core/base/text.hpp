// Small text helpers shared by every layer: byte-level encodings of texts.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace kivoro::core {

// RFC 3986 unreserved bytes kept; every other byte as upper-case %XX.
std::string percent_encode(std::string_view text);

}  // namespace kivoro::core
