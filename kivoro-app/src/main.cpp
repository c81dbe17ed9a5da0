// Entry point of Calvorin Kivoro: reads the command line, runs the headless
// bake when asked (and nothing else), otherwise starts the program.
#include <cstdio>
#include <string>
#include <vector>

#include "kivoro/app/shell/headless_bake.hpp"
#include "kivoro/app/shell/launch_args.hpp"
#include "kivoro/core/base/job_code.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    kivoro::app::LaunchArgs launch = kivoro::app::parse_launch_args(args, kivoro::core::parse_project_code);
    if (launch.bake_to) return kivoro::app::run_command_line_job(launch.bake_to->first, launch.bake_to->second);
    // The hand-off, logging and the window follow here once they exist.
    std::puts("Calvorin Kivoro: the viewer window is not part of this build yet.");
    return 0;
}
