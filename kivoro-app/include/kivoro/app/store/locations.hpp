// Where this program keeps its per-user files between runs.
// Any thread. No folder is none, or a sentence saying why; nothing throws.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kivoro/core/base/result.hpp"

namespace kivoro::app {

// The subfolder of the roaming data folder that holds every durable file.
inline constexpr std::string_view app_folder_name = "CalvorinKivoro";

// The per-user roaming application-data folder: on Windows the known folder
// RoamingAppData; elsewhere $XDG_DATA_HOME when it is an absolute path, else
// $HOME/.local/share. A candidate that exists and that other users may write
// to, or that belongs to someone else, is not used. None when no folder can be had.
std::optional<std::filesystem::path> roaming_data_folder();

// roaming / "CalvorinKivoro", or none without a roaming folder.
std::optional<std::filesystem::path> app_data_folder(const std::optional<std::filesystem::path>& roaming);


// The program's private local folder: LOCALAPPDATA when set, else
// $XDG_STATE_HOME or ~/.local/state, then "CalvorinKivoro" (made with mode
// 0700; refused when another user owns it or may write to it). Never the
// shared temporary folder. The folder, or why there is none as a sentence.
core::Outcome<std::filesystem::path> local_folder();

// local folder / "models", the path alone: it creates nothing and cannot
// fail; the downloads make what they write into. Empty only on POSIX when no
// local folder can be named (never the shared temporary folder), and the
// loads then say so.
std::filesystem::path models_dir();

// local folder / "logs" / "jobs-drive.log"; empty without a local folder.
std::filesystem::path job_log_path();

// The user's Pictures folder: the known folder on Windows, the XDG pictures
// folder on Linux; none when the system does not say.
std::optional<std::filesystem::path> pictures_known_folder();

// roaming / "CalvorinKivoro" / file_name; none without a roaming folder.
std::optional<std::filesystem::path> durable_path(std::string_view file_name,
                                                  const std::optional<std::filesystem::path>& roaming);

}  // namespace kivoro::app
