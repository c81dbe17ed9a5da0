// The signed-in account. Fields in stored order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivoro::core {

struct Session {
    std::string server;  // base address with scheme, without a trailing "/"
    std::string token;
    std::string client_id;
    std::string display_name;
    int64_t expires_at_unix = 0;
    std::vector<std::string> bundle_ids;
    bool operator==(const Session&) const = default;
};

}  // namespace kivoro::core
