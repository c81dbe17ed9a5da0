// The one way this program writes JSON for a peer or another copy of itself:
// a `JsonRecord` (nlohmann's JSON, members kept in the order given) written
// compact by `json_text`. Text that is not valid UTF-8 is written with U+FFFD
// in its place, never refused or passed on raw. Plain values; any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace kivoro::core {

using JsonRecord = nlohmann::ordered_json;

std::string json_text(const JsonRecord& value);

}  // namespace kivoro::core
