// Named threads with a chosen stack size: pthreads here
// (pthread_attr_setstacksize, pthread_setname_np with the first 15 bytes of
// the name), _beginthreadex with SetThreadDescription on Windows.
// Any thread; one thread at a time per NamedThread. A thread that cannot start
// is a returned sentence.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace kivoro::os {

inline constexpr std::size_t kTaskStackBytes = 256u * 1024u * 1024u;  // 268,435,456

// The name as the system keeps it: at most 15 bytes, cut at a UTF-8 boundary.
std::string system_thread_name(std::string_view name);
// Names the calling thread (system_thread_name of `name`; as wide text on
// Windows, where systems before Windows 10 1607 keep no names).
void name_current_thread(std::string_view name);

class NamedThread {
public:
    // Starts `body` on a new thread named `name` with `stack_bytes` of stack
    // (0: the system's default). On failure the body is dropped unrun and the
    // system's error text is returned.
    static std::variant<NamedThread, std::string> start(std::string_view name, std::size_t stack_bytes,
                                                        std::function<void()> body);
    // As start, then lets the thread run to its end on its own.
    static std::string start_detached(std::string_view name, std::size_t stack_bytes, std::function<void()> body);

    NamedThread(NamedThread&&) noexcept;
    NamedThread& operator=(NamedThread&&) noexcept;
    ~NamedThread();  // detaches a thread that was neither joined nor detached
    void join();
    void detach();
    bool joinable() const;

private:
    NamedThread() = default;
    struct Handle;
    std::unique_ptr<Handle> handle_;
};

// Test hook: while set, every start fails with this text (as if the system
// refused to create a thread). Empty clears it.
void set_thread_start_failure_for_tests(std::string text);

}  // namespace kivoro::os
