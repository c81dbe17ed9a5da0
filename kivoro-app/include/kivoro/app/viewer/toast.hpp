// A transient message shown at the bottom of the window: what viewer actions
// return instead of failing (refusals are errors shown for 4 s, confirmations
// last 3 s, longer reports 5 to 10 s).
// A plain value; any thread. It is itself the failure form of viewer actions.
#pragma once

#include <string>

namespace kivoro::app {

struct Toast {
    std::string text;
    float seconds = 3.0f;
    bool error = false;
    bool operator==(const Toast&) const = default;
};

}  // namespace kivoro::app
