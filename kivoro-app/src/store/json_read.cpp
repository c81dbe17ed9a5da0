/*
 * Parses stored text into a JSON value with the shared kStoredJson options, and reads documents
 * made of a version number and one map by handing each map entry to the caller's reader.
 */
#include "kivoro/app/store/json_read.hpp"

namespace kivoro::app {

core::Outcome<strict_json::Value> parse_stored_json(std::string_view text) {
    auto parsed = strict_json::parse(text, kStoredJson);
    if (!parsed) return parsed.error();
    return std::move(parsed.value());
}

core::Done read_versioned_map(const strict_json::Value& doc, std::string_view map_key,
                              const strict_json::EntryReader& entry) {
    const strict_json::Field fields[] = {{"version", 0}, {map_key, 1}};
    return strict_json::read_record(
        doc, "struct Document", fields, 2, false,
        [&](std::size_t slot, const strict_json::Value& v) {
            // The number only has to read as a u32 and is then dropped, so this function compares
            // it with nothing.
            uint32_t version = 0;
            return slot == 0 ? strict_json::read_u32(v, version, kStoredRead)
                             : strict_json::read_map(v, entry, kStoredRead);
        },
        kStoredRead);
}

}  // namespace kivoro::app
