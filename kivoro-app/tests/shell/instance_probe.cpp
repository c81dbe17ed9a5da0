// A stand-in for the program's start for the two-process instance tests: it
// waits for its standard input to end (the test's barrier), then takes the
// lock, hands its arguments' --show / --bake over and claims the running copy
// exactly as the program's start does. A copy that handed over ends with 0;
// one that holds the window prints "held" and keeps it until the file
// $KIVORO_PROBE_RELEASE appears (at most a minute), then ends with 3.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "kivoro/app/shell/instance.hpp"
#include "kivoro/app/shell/launch_args.hpp"
#include "kivoro/core/base/job_code.hpp"
#include "kivoro/process/process.hpp"

using namespace kivoro;

int main(int argc, char** argv) {
    const auto args = process::program_arguments(argc, argv);
    char ignored[64];
    while (std::fread(ignored, 1, sizeof ignored, stdin) > 0) {}
    app::LaunchArgs launch = app::parse_launch_args(args, core::parse_project_code);
    const core::HandoffFolder folder = core::handoff_dir();
    core::InstanceLock lock = folder.lock_instance();
    if (app::hand_off_to_running_copy(launch, folder, lock)) return 0;
    const app::InstanceGuard guard = app::claim_instance(folder, std::move(lock));
    std::printf("held\n");
    std::fflush(stdout);
    const char* release = std::getenv("KIVORO_PROBE_RELEASE");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::error_code ec;
    while (release && !std::filesystem::exists(release, ec) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return 3;
}
