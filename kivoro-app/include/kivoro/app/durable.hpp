// Durable JSON files: where a small per-user document lives, how a store loads
// it at start (missing, unreadable and unparsable files), how a document is
// written (a flushed "json.tmp" sibling moved over the target, then the folder
// flushed) and how documents are parsed and pretty printed.
// Nothing here throws; failures are logged warnings or returned sentences.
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
#include <spdlog/logger.h>

namespace kivoro::app {

inline constexpr std::string_view durable_log_target = "calvorin_kivoro::durable";

// The named logger, made on first use with the default logger's sinks and level.
std::shared_ptr<spdlog::logger> log_for(std::string_view target);

bool is_valid_utf8(std::string_view text);

// The whole file as UTF-8 text; none when it does not exist. Any other
// failure, text that is not UTF-8 included, gives none and sets `error` to
// the I/O error's text (it is cleared otherwise).
std::optional<std::string> read_utf8_file(const std::filesystem::path& path, std::string& error);

// ---- Locations -------------------------------------------------------------

// roaming / "CalvorinKivoro" / file_name; none without a roaming folder.
std::optional<std::filesystem::path> durable_path(std::string_view file_name,
                                                  const std::optional<std::filesystem::path>& roaming);

// What a store says while loading its file.
struct DurableFile {
    std::string_view file_name;           // "seen_versions.json"
    std::string_view what;                // fills "No place to keep {} between sessions on this system."
    std::string_view log_target;          // where the store's warnings go
    std::string_view unparsable_warning;  // "... could not be read ({}); keeping a copy."
};

// A store's file as found at start.
struct DurableLocation {
    std::optional<std::filesystem::path> path;  // none: nothing is kept between runs
    // Set when the file exists but could not be read, or could not be kept
    // aside after a parse failure: it is then not replaced during this run.
    bool protected_from_writes = false;
};

struct LoadedText {
    DurableLocation location;
    std::optional<std::string> text;  // none or blank-free: start empty
};

// Steps 1-3 of loading: location, reading as UTF-8, blank text. Logs the
// "No place ..." and "Could not read {}: {}" warnings under the store's target.
LoadedText load_durable_text(const DurableFile& file, const std::optional<std::filesystem::path>& roaming);

// After a parse failure: logs the store's warning with the parser's text and
// keeps a copy of `text` beside the file ("json.unreadable", replacing an older
// one). When the copy cannot be made, logs that and protects the file.
void keep_unreadable_copy(const DurableFile& file, DurableLocation& location, std::string_view text,
                          std::string_view parse_error);

// Writes a whole document: no location is success with nothing written;
// otherwise the folder is made, the text goes to the "json.tmp" sibling,
// which is flushed, renamed over the target, and the folder is flushed.
// Returns "" on success, else "{path}: {error}" naming the folder, the
// temporary file or the target; after a failed rename the temporary file
// keeps the new text and the target the old one.
std::string write_json_atomically(const DurableLocation& location, std::string_view document);

// ---- Documents -------------------------------------------------------------

// Writer side: insertion-ordered members, numbers as 32-bit floats so each is
// printed as the shortest text that reads back to the same float.
using DocJson = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, std::int64_t,
                                     std::uint64_t, float>;

// Two-space indented text without a final line break; non-finite floats are
// written as 0.0 so the file stays readable.
std::string pretty_print(const DocJson& document);

struct JsonMember;

// Reader side: a parsed JSON value that keeps every member in order, repeated
// names included, with the line and column where each value starts.
struct JsonValue {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;  // a string's content, or a number's literal text
    std::vector<JsonValue> items;
    std::vector<JsonMember> members;
    size_t line = 1, column = 1;
};

struct JsonMember {
    std::string name;
    JsonValue value;
};

// Strict JSON (RFC 8259): exactly one value, surrounded by JSON white space only.
std::variant<JsonValue, std::string> parse_json(std::string_view text);

// Decoding helpers; each returns "" or a description with line and column.
std::string json_fault(const JsonValue& at, std::string_view what);
std::string json_u32(const JsonValue& v, uint32_t& out);
std::string json_u64(const JsonValue& v, uint64_t& out);
std::string json_f32(const JsonValue& v, float& out);
std::string json_string(const JsonValue& v, std::string& out);

// Reads an object as the record `name`: each member is handed to `field`,
// which returns false for a name the record does not know (skipped); a known
// name given twice fails. `required` names must all be present.
std::string json_record(const JsonValue& v, std::string_view name, std::initializer_list<std::string_view> required,
                        const std::function<std::optional<std::string>(const std::string&, const JsonValue&)>& field);

}  // namespace kivoro::app
