// Folders of the user's machine the application writes into. Nothing here
// creates a folder or fails.
#pragma once

#include <filesystem>
#include <optional>

namespace kivoro::app {

// LOCALAPPDATA (else the system temporary folder) / "CalvorinKivoro" / "models".
std::filesystem::path models_dir();

// The user's Pictures folder: the known folder on Windows, the XDG pictures
// folder on Linux; none when the system does not say.
std::optional<std::filesystem::path> pictures_known_folder();

}  // namespace kivoro::app
