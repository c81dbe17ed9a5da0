/*
 * Remembers one version text per project key and keeps the map in a JSON file. open fills the map,
 * lookup answers from memory alone, and record_opened_version updates the map and rewrites the
 * whole document. version_text builds a version text from a manifest entry.
 */
#include "kivoro/app/store/seen_versions.hpp"
#include "kivoro/app/store/json_write.hpp"
#include "kivoro/app/store/json_read.hpp"
#include "kivoro/app/store/logging.hpp"

#include <spdlog/spdlog.h>

namespace kivoro::app {

namespace {

constexpr DurableFile kFile{seen_versions_file_name, seen_versions_file_name, durable_log_target,
                            "The saved list of opened model versions could not be read ({}); keeping a copy."};

core::Done parse_document(const strict_json::Value& doc, std::map<std::string, std::string>& opened) {
    return read_versioned_map(doc, "opened", [&](const std::string& key, const strict_json::Value& text) {
        return strict_json::read_string(text, opened[key], kStoredRead);
    });
}

}  // namespace

SeenVersions SeenVersions::open(const std::optional<std::filesystem::path>& roaming) {
    auto loaded = load_durable_text(kFile, roaming);
    SeenVersions store;
    store.location = loaded.location;
    if (!loaded.text) return store;
    auto parsed = parse_stored_json(*loaded.text);
    const core::Done read = parsed.ok() ? parse_document(parsed.value(), store.opened) : core::Done(parsed.error());
    if (!read) {
        // Entries read before the failure are dropped, so the list starts empty and not partly
        // filled.
        store.opened.clear();
        // kFile is constant, so a copy carries the other log target: load_durable_text logs under
        // durable_log_target, an unparsable document under seen_versions_log_target.
        DurableFile file = kFile;
        file.log_target = seen_versions_log_target;
        keep_unreadable_copy(file, store.location, *loaded.text, read.error().message);
    }
    return store;
}

std::optional<std::string> SeenVersions::lookup(std::string_view project_key) const {
    auto it = opened.find(std::string(project_key));
    if (it == opened.end()) return std::nullopt;
    return it->second;
}

std::string version_text(const core::ManifestEntry& entry) {
    // Time first, then size: published at 1000 with 2048 bytes gives "1000:2048". A change in
    // either one gives a different text.
    return std::to_string(entry.publishedAtUnix) + ":" + std::to_string(entry.bytes);
}

core::Done record_opened_version(SeenVersions& store, std::string_view project_key, std::string_view version) {
    // try_emplace leaves an existing entry alone and points at it, so the same version returns
    // without a write and a different one is replaced below.
    auto [it, inserted] = store.opened.try_emplace(std::string(project_key), version);
    if (!inserted) {
        if (it->second == version) return core::done();
        it->second = std::string(version);
    }
    DocJson doc;
    doc["version"] = 1u;
    doc["opened"] = DocJson::object();
    for (const auto& [key, text] : store.opened) doc["opened"][key] = text;
    return write_json_atomically(store.location, pretty_print(doc));
}

}  // namespace kivoro::app
