// The window shell's key-value storage: texts under keys, kept in
// "storage.json" in the program's data folder and written through the durable
// JSON rules on every change. The settings record lives under "settings".
// UI thread only (the window shell owns the one storage; writes block on the
// disk).
// Failures are returned texts ("" when none); nothing throws.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kivoro/app/store/durable_load.hpp"

namespace kivoro::app {

inline constexpr std::string_view kv_storage_file_name = "storage.json";

class KvStorage {
public:
    // None when there is no data folder: the shell then offers no storage.
    // A missing, blank or unparsable file gives an empty storage (the last is
    // kept aside as "storage.json.unreadable").
    static std::optional<KvStorage> open(const std::optional<std::filesystem::path>& roaming);

    std::optional<std::string> get(std::string_view key) const;

    // Puts the text under the key and writes the file when anything changed.
    // A failure's sentence is also logged at error level (once while it stays
    // the same); the entry then keeps its new text in memory and the file its
    // old one.
    core::Done set(std::string_view key, std::string text);

    const DurableLocation& location() const { return location_; }

private:
    DurableLocation location_;
    std::map<std::string, std::string, std::less<>> entries_;
    std::string last_error_;
};

}  // namespace kivoro::app
