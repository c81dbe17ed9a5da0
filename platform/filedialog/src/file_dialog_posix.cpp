/*
 * Shows the dialog by running zenity as a child process and turns its output and exit code into a
 * Choice. The arguments come from zenity_arguments; both pipes are read to their end, the errors
 * on a second thread, and then the child is polled until it has ended. Exit code 0 with a path is
 * a pick, 1 or an empty answer a cancel, and other codes a failure.
 */
#ifndef _WIN32
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "kivoro/filedialog/file_dialog.hpp"
#include "kivoro/process/process.hpp"

namespace kivoro::filedialog {

Choice pick_system_file(const Request& request) {
    process::Command command;
    command.program = "zenity";
    for (std::string& a : zenity_arguments(request)) command.args.push_back({std::move(a)});
    auto started = process::Child::start(command, true);
    // The variant holds either the error number of a failed start or the running child, so
    // std::get below is reached with a child in it.
    if (auto* err = std::get_if<int>(&started)) {
        Choice o;
        o.kind = Choice::Kind::Failed;
        o.error = *err == ENOENT ? "The file dialog could not open: zenity is not installed."
                                 : "The file dialog could not open: " + std::string(std::strerror(*err)) + ".";
        return o;
    }
    process::Child& child = std::get<process::Child>(started);
    std::optional<process::Pipe> out = child.take_output();
    std::optional<process::Pipe> errors = child.take_errors();
    // Errors are drained beside the output so that neither pipe can fill and stall the dialog.
    std::string error_text;
    std::thread drain([&] {
        if (errors) error_text = errors->read_all();
    });
    const std::string output = out ? out->read_all() : std::string();
    // The join must come before this function returns, because the thread writes to error_text and
    // reads from errors, both locals here.
    drain.join();
    // A closed pipe does not yet mean that the process has ended, so its exit code is waited for
    // separately.
    process::Status status = child.poll();
    while (!status.ended && status.error == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        status = child.poll();
    }
    Choice o;
    if (status.error != 0) {
        o.kind = Choice::Kind::Failed;
        o.error = "The file dialog failed: " + std::string(std::strerror(status.error)) + ".";
        return o;
    }
    if (status.code == 1) return o;  // cancelled or closed
    // The path is printed with a line end after it, which is not part of the name.
    std::string path = output;
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    if (status.code == 0 && !path.empty()) {
        o.kind = Choice::Kind::Picked;
        o.path = std::move(path);
        return o;
    }
    // Success without a path has nothing to open, so the default Choice, Cancelled, is returned.
    if (status.code == 0) return o;
    o.kind = Choice::Kind::Failed;
    o.error = "The file dialog failed (zenity ended with code " + std::to_string(status.code) + ").";
    return o;
}

}  // namespace kivoro::filedialog
#endif
