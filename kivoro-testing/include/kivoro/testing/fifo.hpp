// A FIFO that nobody writes, standing where a reader expects a file: a
// reader that opens it as a file waits for a writer for ever. POSIX only.
// Any thread; never throws.
#pragma once

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "kivoro/testing/wait.hpp"

namespace kivoro::testing {

// Runs `read` on a thread of its own and says whether it ended within
// `seconds` while `fifo` had no writer. A read still waiting then is let go
// by a writer that opens and closes the FIFO, so a failing test ends too.
inline bool ends_without_a_writer(const std::filesystem::path& fifo, const std::function<void()>& read,
                                  double seconds = 20.0) {
    std::atomic<bool> done{false};
    std::thread reader([&] {
        read();
        done = true;
    });
    const bool in_time = test::wait_until([&] { return done.load(); }, seconds);
    // A reader blocked in its open counts as one, so this open succeeds then.
    while (!done) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        test::wait_until([&] { return done.load(); }, 0.05);
    }
    reader.join();
    return in_time;
}

// Opens and closes `fifo` for writing when it goes, letting go a reader
// that waits on it, so that a failing test can end. Declare it after what
// joins that reader.
struct FifoWriterAtEnd {
    std::filesystem::path fifo;
    ~FifoWriterAtEnd() {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace kivoro::testing
#endif
