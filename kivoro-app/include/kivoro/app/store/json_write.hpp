// How a stored document is written: pretty printed, then a flushed "json.tmp"
// sibling of its own moved over the target and the folder flushed. Stored
// files are 0600 and the folders made for them 0700, whatever the umask.
// Any thread; blocks on the disk. Failures are returned with their sentence;
// nothing throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kivoro/app/store/durable_load.hpp"

namespace kivoro::app {

// Writes a whole document: no location is success with nothing written;
// otherwise the folder is made, the text goes to a sibling created exclusively
// as "{stem}.{pid}-{n}.json.tmp" (storage.4711-0.json.tmp), which is flushed,
// renamed over the target, and the folder is flushed. A failure's sentence is
// "{path}: {error}" naming the folder, the temporary file or the target;
// on every failure the target keeps the old text (after a failed folder sync
// it holds the new one) and the temporary is removed, except after a failed
// rename: it then stays with the new text, which the next start takes up.
core::Done write_json_atomically(const DurableLocation& location, std::string_view document);

// Writer side: insertion-ordered members, numbers as 32-bit floats so each is
// printed as the shortest text that reads back to the same float.
using DocJson =
    nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, std::int64_t, std::uint64_t, float>;

// Two-space indented text without a final line break; non-finite floats are
// written as 0.0 so the file stays readable.
std::string pretty_print(const DocJson& document);

}  // namespace kivoro::app
