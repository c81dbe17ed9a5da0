// The server's list of published models. Field names follow the server's
// manifest.json keys; declared order is also the stored order.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kivoro::core {

struct ManifestEntry {
    std::string code;
    std::string displayName;
    std::string file;
    std::string sha256;
    uint64_t bytes = 0;
    int64_t publishedAtUnix = 0;
    std::string sourceName;
    std::vector<std::string> scenes;
    std::string bakedFile;
    std::string bakedSha256;
    uint64_t bakedBytes = 0;
    int64_t bakedAtUnix = 0;
    bool operator==(const ManifestEntry&) const = default;
};

struct Manifest {
    uint32_t formatVersion = 2;
    std::map<std::string, ManifestEntry> models;  // std::string orders by bytes
    bool operator==(const Manifest&) const = default;
};

}  // namespace kivoro::core
