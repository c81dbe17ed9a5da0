/*
 * Keeps string pairs in memory and mirrors them to one JSON file. open loads and parses the text
 * to fill the map; set changes the map and then writes the whole document again. The location
 * found by open is kept for later saves, because its write protection decides whether
 * write_json_atomically replaces the file.
 */
#include "kivoro/app/store/kv_storage.hpp"
#include "kivoro/app/store/json_write.hpp"
#include "kivoro/app/store/json_read.hpp"
#include "kivoro/app/store/logging.hpp"

#include <spdlog/spdlog.h>

namespace kivoro::app {

namespace {

constexpr DurableFile kFile{kv_storage_file_name, "settings", durable_log_target,
                            "The saved settings could not be read ({}); keeping a copy."};

core::Done parse_entries(const strict_json::Value& doc, std::map<std::string, std::string, std::less<>>& out) {
    return read_versioned_map(doc, "entries", [&](const std::string& key, const strict_json::Value& text) {
        return strict_json::read_string(text, out[key], kStoredRead);
    });
}

}  // namespace

std::optional<KvStorage> KvStorage::open(const std::optional<std::filesystem::path>& roaming) {
    auto loaded = load_durable_text(kFile, roaming);
    // Only a missing location gives nullopt; an absent, blank or unparsable file still gives a
    // store, with no entries.
    if (!loaded.location.path) return std::nullopt;
    KvStorage storage;
    storage.location_ = loaded.location;
    if (!loaded.text) return storage;
    auto parsed = parse_stored_json(*loaded.text);
    const core::Done read = parsed.ok() ? parse_entries(parsed.value(), storage.entries_) : core::Done(parsed.error());
    if (!read) {
        // Reading may fail after some entries were added, so those are dropped and the store does
        // not start half filled.
        storage.entries_.clear();
        keep_unreadable_copy(kFile, storage.location_, *loaded.text, read.error().message);
    }
    return storage;
}

std::optional<std::string> KvStorage::get(std::string_view key) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

core::Done KvStorage::set(std::string_view key, std::string text) {
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second == text) return core::done();
    entries_.insert_or_assign(std::string(key), std::move(text));
    DocJson doc;
    doc["version"] = 1u;
    doc["entries"] = DocJson::object();
    for (const auto& [k, v] : entries_) doc["entries"][k] = v;
    core::Done written = write_json_atomically(location_, pretty_print(doc));
    std::string error = core::failure_text(written).value_or("");
    // An error that repeats is logged once: failures A, A, B log A and B.
    if (!error.empty() && error != last_error_)
        log_for(durable_log_target)->error("Could not save the settings: {}", error);
    last_error_ = std::move(error);
    return written;
}

}  // namespace kivoro::app
