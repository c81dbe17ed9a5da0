#include "kivoro/app/store/logging.hpp"

#include <spdlog/spdlog.h>

namespace kivoro::app {

std::shared_ptr<spdlog::logger> log_for(std::string_view target) {
    std::string name(target);
    if (auto existing = spdlog::get(name)) return existing;
    // Same sinks and level as the default logger, so the program's log setup applies.
    auto base = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>(name, base->sinks().begin(), base->sinks().end());
    logger->set_level(base->level());
    try {
        spdlog::register_logger(logger);
    } catch (const spdlog::spdlog_ex&) {  // registered by another thread meanwhile
        return spdlog::get(name);
    }
    return logger;
}

}  // namespace kivoro::app
