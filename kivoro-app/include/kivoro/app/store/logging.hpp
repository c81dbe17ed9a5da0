// Loggers by target: "calvorin_kivoro::<module>" names, made on first use.
// Any thread (two first uses at once get the same logger). Nothing fails.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace kivoro::app {

inline constexpr std::string_view durable_log_target = "calvorin_kivoro::durable";

// The named logger, made on first use with the default logger's sinks and level.
std::shared_ptr<spdlog::logger> log_for(std::string_view target);

}  // namespace kivoro::app
