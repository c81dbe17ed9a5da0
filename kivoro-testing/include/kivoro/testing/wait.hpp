// Waiting on a condition with a deadline, for tests whose subject finishes on
// another thread or process. Any thread; never throws.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kivoro::test {

// Waits until `done` holds, checking every 20 ms, for at most `seconds`;
// whether it held at the end.
inline bool wait_until(const std::function<bool()>& done, double seconds = 60.0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

}  // namespace kivoro::test
