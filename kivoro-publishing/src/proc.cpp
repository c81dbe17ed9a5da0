#include "kivoro/publishing/proc.hpp"

#include <cerrno>
#include <future>
#include <system_error>

#include "kivoro/core/base/text.hpp"
#include "kivoro/core/base/strict_json.hpp"
#include "kivoro/os/threads.hpp"

namespace kivoro::core {

std::string SystemError::text() const { return message + " (os error " + std::to_string(code) + ")"; }

SystemError system_error(int code) { return SystemError{code, std::system_category().message(code)}; }

std::string os_error_text(int code) { return system_error(code).text(); }

std::string os_error_text(const std::error_code& ec) {
    if (ec.category() == std::generic_category()) return SystemError{ec.value(), ec.message()}.text();
    return os_error_text(ec.value());
}

namespace {

// A pipe's bytes as they came.
using TextFuture = std::future<std::string>;

// A reader's text, awaited for at most 2 s after the child ended (a grandchild
// may hold the pipe open); empty when it has not come. The bytes are made
// valid text here, so the wait covers only the pipe's end, not the size.
std::string take_text(TextFuture& f) {
    if (!f.valid()) return {};
    if (f.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return {};
    return utf8_lossy(f.get());
}

// Reader threads ("kivoro-pipe") keep only their pipe and their promise, so
// they may outlive the run. A thread that cannot start throws std::system_error
// (resource_unavailable_try_again), as the caller expects of a thread start.
template <class ReadAll>
TextFuture start_reader_with(ReadAll read_all) {
    auto promise = std::make_shared<std::promise<std::string>>();
    TextFuture future = promise->get_future();
    const std::string error = os::NamedThread::start_detached(
        "kivoro-pipe", 0, [read_all = std::move(read_all), promise] { promise->set_value(read_all()); });
    if (!error.empty()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), error);
    return future;
}

}  // namespace

// A pipe's text, read to its end on a thread of its own.
TextFuture start_reader(process::Pipe pipe) {
    return start_reader_with([pipe = std::make_shared<process::Pipe>(std::move(pipe))] { return pipe->read_all(); });
}

ProcessOutcome run_with_timeout(ChildCommand command, bool capture_output, std::chrono::nanoseconds limit,
                                const std::atomic<bool>& stop) {
    auto started = process::Child::start(command, capture_output);
    if (auto* code = std::get_if<int>(&started)) return RunError{system_error(*code)};
    process::Child& child = std::get<process::Child>(started);

    TextFuture out_text, err_text;
    if (capture_output) {
        try {
            out_text = start_reader(std::move(*child.take_output()));
            err_text = start_reader(std::move(*child.take_errors()));
        } catch (const std::system_error& e) {
            child.kill_and_wait();
            return RunError{system_error(e.code().value())};
        }
    }

    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const process::Status status = child.poll();
        if (status.error) return RunError{system_error(status.error)};
        if (status.ended) {
            Finished f;
            f.code = status.code;
            f.stdout_text = take_text(out_text);
            f.stderr_text = take_text(err_text);
            return f;
        }
        if (stop.load()) {
            child.kill_and_wait();
            return Stopped{};
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            child.kill_and_wait();
            return TimedOut{};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
}

}  // namespace kivoro::core
