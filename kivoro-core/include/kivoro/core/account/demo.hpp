// The demo model: fetched from the server's viewer area into
// models/_demo/"Vorlen Main.kmodel" with its ETag beside it, asked for again
// only when newer ("If-None-Match"), and taken from that cache when the
// server does not answer, answers with an error or sends no model; a
// failure while a model arrives is reported. Blocks its thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "kivoro/core/account/http.hpp"
#include "kivoro/core/account/library.hpp"
#include "kivoro/core/base/result.hpp"

namespace kivoro::core {

inline constexpr std::string_view kDemoName = "Vorlen Main";

// The path of the demo file to load, or a finished sentence. `cancel`, when
// given, is tested after each piece; a cancelled download removes its
// ".part" file and ends with "loading was cancelled".
Outcome<std::filesystem::path> download_demo_model(std::string_view server_text,
                                                   const std::filesystem::path& models_dir,
                                                   const DownloadProgress& progress,
                                                   const std::atomic<bool>* cancel = nullptr,
                                                   const HttpOptions& options = {});

}  // namespace kivoro::core
