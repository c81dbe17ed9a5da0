// The launcher of an installed copy, placed as "<root>/<program name>" above
// "<root>/current/". It runs current's program of the same name with its own
// arguments. Started as "--apply-update <pid> <package> [args…]" (first
// argument only) it waits for that process to end, applies the package
// (checked again against its signed release record), runs the new program's
// after-update hook and starts itself again with the saved arguments. A
// download kept from an earlier run is applied the same way at the next
// start when it is newer than the installed copy. A package that fails its
// checks leaves "current" as it was, and a swap cut between its renames is
// undone at the next start.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "kivoro/app/install/update_framework.hpp"
#include "kivoro/app/install/updates.hpp"
#include "kivoro/core/base/durable_write.hpp"
#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/os/process.hpp"
#include "kivoro/process/process.hpp"

namespace {
namespace fs = std::filesystem;
using namespace kivoro;
using app::selfupdate::Installation;

constexpr auto kLongestWait = std::chrono::minutes(10);

// The program's output and errors go where the launcher's go, as they do
// where the program takes the launcher's place.
process::Command command_for(const fs::path& program, const std::vector<std::string>& args) {
    process::Command c;
    c.program = core::path_text(program);
    for (const auto& a : args) c.args.push_back({a});
    c.own_streams = true;
    return c;
}

// Starts `program`; with `wait`, until it ends. Its exit code, or -1.
int run(const fs::path& program, const std::vector<std::string>& args, bool wait) {
    auto started = process::Child::start(command_for(program, args), false);
    if (auto* code = std::get_if<int>(&started)) {
        std::fprintf(stderr, "could not start %s: %s\n", core::path_text(program).c_str(),
                     std::system_category().message(*code).c_str());
        return -1;
    }
    if (!wait) return 0;
    auto& child = std::get<process::Child>(started);
    for (;;) {
        const process::Status s = child.poll();
        if (s.ended) return s.code;
        if (s.error != 0) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Applies `package` and runs the new program's after-update hook; the
// outcome stays beside the launcher for whoever looks into a failed update.
bool apply_and_hook(const Installation& in, const fs::path& package) {
    const auto installed = app::selfupdate::installed_version(in, app::kProgramVersion);
    const auto applied = app::selfupdate::apply_package(in, package, installed);
    (void)core::write_file_durably(
        in.root / "last-update.txt",
        applied ? std::string("Updated.\n") : "The update was not applied: " + applied.error().message + "\n");
    if (!applied) std::fprintf(stderr, "The update was not applied: %s\n", applied.error().message.c_str());
    else run(in.program(), {std::string(app::kAfterUpdate)}, true);
    return applied.ok();
}

int apply(const Installation& in, const app::selfupdate::ApplyRequest& request) {
    const auto until = std::chrono::steady_clock::now() + kLongestWait;
    while (os::process_alive(request.pid) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)apply_and_hook(in, request.package);
    return run(in.launcher(), request.args, false) == 0 ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = process::program_arguments(argc, argv);
    const fs::path self = os::executable_path();
    if (self.empty()) {
        std::fprintf(stderr, "the launcher cannot tell where it is\n");
        return 1;
    }
    const Installation in{self.parent_path(), core::path_text(self.filename())};
    // A swap cut short by a kill leaves the copy that ran before.
    if (auto put_back = app::selfupdate::recover_interrupted_swap(in); !put_back)
        std::fprintf(stderr, "%s\n", put_back.error().message.c_str());
    if (auto request = app::selfupdate::read_apply_request(args)) return apply(in, *request);
    // A download newer than the installed copy that was ready when the
    // program last closed installs now. One that fails is dropped, so that
    // the next check fetches it afresh.
    const auto installed = app::selfupdate::installed_version(in, app::kProgramVersion);
    if (auto kept = app::selfupdate::kept_package(in, installed); kept && !apply_and_hook(in, *kept)) {
        std::error_code ec;
        fs::remove(*kept, ec);
        fs::remove(core::utf8_path(core::path_text(*kept) + ".release"), ec);
    }
#ifndef _WIN32
    // The program takes this process's place, its standard streams and its id.
    const std::string program = core::path_text(in.program());
    std::vector<char*> argv_out{const_cast<char*>(program.c_str())};
    for (int i = 1; i < argc; ++i) argv_out.push_back(argv[i]);
    argv_out.push_back(nullptr);
    ::execv(program.c_str(), argv_out.data());
    std::perror(("could not start " + program).c_str());
    return 1;
#else
    const int code = run(in.program(), args, true);
    return code < 0 ? 1 : code;
#endif
}
