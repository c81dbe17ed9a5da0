// Start-up in the program's order: parse the command line, the headless
// bake (and nothing else), the hand-off to a running copy, the installer's
// hooks (which end the process), logging, the jobs
// log path, the running marker with its watcher, then the window until it
// closes. Returns the exit code.
// Main thread; failures end as the exit code, with their sentence logged or on standard error.
#pragma once

#include <string>
#include <vector>

#include "kivoro/app/shell/window.hpp"

namespace kivoro::app {

// spdlog to standard error: level from KIVORO_LOG (spdlog's level syntax;
// errors only without it), colour from KIVORO_LOG_STYLE ("never", "always",
// otherwise automatic).
void start_logging();

// The App's services from what the window shell gives it (storage, paint
// resources, repaint handle) and the roaming data folder with its vault;
// the caller adds the rest (models and hand-off folders, touch mode).
AppServices shell_services(const ShellCreation& creation);

int run_program(const std::vector<std::string>& args);

}  // namespace kivoro::app
