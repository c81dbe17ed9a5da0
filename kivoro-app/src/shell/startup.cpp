#include "kivoro/app/shell/startup.hpp"

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>

#include "kivoro/app/shell/headless_bake.hpp"
#include "kivoro/app/shell/instance.hpp"
#include "kivoro/app/shell/launch_args.hpp"
#include "kivoro/app/install/updates.hpp"
#include "kivoro/app/shell/window.hpp"
#include "kivoro/app/store/locations.hpp"
#include "kivoro/core/base/job_code.hpp"
#include "kivoro/core/base/text.hpp"
#include "kivoro/core/handoff/jobs_log.hpp"
#include "kivoro/os/stop_signals.hpp"

namespace kivoro::app {

namespace {
// The record's message with its control characters escaped, so that a name
// or path from outside cannot forge a record of its own.
class SafeMessage : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string safe = core::log_safe(std::string_view(msg.payload.data(), msg.payload.size()));
        dest.append(safe.data(), safe.data() + safe.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<SafeMessage>(); }
};
}  // namespace

void start_logging() {
    const char* style = std::getenv("KIVORO_LOG_STYLE");
    spdlog::color_mode mode = spdlog::color_mode::automatic;
    if (style && std::string_view(style) == "never") mode = spdlog::color_mode::never;
    if (style && std::string_view(style) == "always") mode = spdlog::color_mode::always;
    // Loggers made before this point (the hand-off's warnings) write nowhere
    // and would hold the program's logger name.
    spdlog::drop_all();
    auto logger = spdlog::stderr_color_mt("calvorin_kivoro", mode);
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<SafeMessage>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%e %^%l%$ %n: %*");  // the level coloured
    logger->set_formatter(std::move(formatter));
    spdlog::set_default_logger(logger);
    spdlog::set_level(spdlog::level::err);
    if (const char* level = std::getenv("KIVORO_LOG"); level && *level) spdlog::cfg::helpers::load_levels(level);
}

AppServices shell_services(const ShellCreation& creation) {
    AppServices s;
    s.storage = creation.storage;
    s.roaming = roaming_data_folder();
    s.vault = std::make_shared<dataprotect::Vault>(app_data_folder(s.roaming));
    s.resources = creation.resources;
    s.repaint = creation.repaint;
    return s;
}

int run_program(const std::vector<std::string>& args) {
    // Until logging starts, records are dropped.
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::null_sink_mt>()));
    LaunchArgs launch = parse_launch_args(args, core::parse_project_code);
    if (launch.bake_to) return run_command_line_job(launch.bake_to->first, launch.bake_to->second);

    const core::HandoffFolder folder = core::handoff_dir();
    // The lock before the check: of two starts at one moment, one holds it.
    core::InstanceLock lock = folder.lock_instance();
    if (hand_off_to_running_copy(launch, folder, lock)) return 0;
    // The installer's hooks (a marker as the sole argument) end the process here.
    if (install_update_hooks(args)) return 0;
    // This start opens the window: the GL driver loads and the fonts are
    // built from here, beside the instance claim and the window's options.
    // Until the window's loop runs, a stop request ends the process (a
    // display that never answers must not make it unstoppable).
    os::end_on_stop_signals();
    WindowAhead ahead;
    set_restart_arguments(args);
    start_logging();
    core::set_job_log_path(job_log_path());
    InstanceGuard guard = claim_instance(folder, std::move(lock));

    const WindowOptions options = native_options();
    const char* touch = std::getenv("KIVORO_TOUCH");
    const core::Done shown = run_window(
        options,
        [&](ShellCreation& c) {
            AppServices s = shell_services(c);
            s.models_dir = models_dir();
            s.handoff = folder;
            s.touch_mode = touch_mode_from_env(touch);
            return std::make_unique<App>(std::move(launch), std::move(s));
        },
        ahead);
    if (shown) return 0;
    std::fprintf(stderr, "%s\n", shown.error().message.c_str());
    return 1;
}

}  // namespace kivoro::app
