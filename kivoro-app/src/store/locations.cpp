/*
 * Works out the folders and file paths the application uses. Durable files go under the roaming
 * folder the caller passes in, joined with the application's folder name, while models and logs go
 * under the local folder.
 */
#include "kivoro/app/store/locations.hpp"

#include "kivoro/folders/known_folders.hpp"
#include "kivoro/os/local_folder.hpp"

#include <string>

namespace kivoro::app {
namespace fs = std::filesystem;

std::optional<fs::path> roaming_data_folder() { return folders::known_folder(folders::KnownFolder::RoamingAppData); }

std::optional<fs::path> app_data_folder(const std::optional<fs::path>& roaming) {
    if (!roaming) return std::nullopt;
    return *roaming / std::string(app_folder_name);
}

// ---- Folders the application writes into ----------------------------------

core::Outcome<std::filesystem::path> local_folder() {
    auto local = os::local_folder();
    if (auto* why = std::get_if<std::string>(&local)) return core::failed(std::move(*why));
    return std::get<std::filesystem::path>(std::move(local));
}

// Builds on the base folder and adds the folder name itself, whereas job_log_path goes through
// local_folder. An empty path means the folder could not be found, so callers must test for it.
std::filesystem::path models_dir() {
    auto base = os::local_folder_base();
    if (auto* folder = std::get_if<fs::path>(&base)) return *folder / os::kLocalFolderName / "models";
    return {};
}

std::filesystem::path job_log_path() {
    auto local = local_folder();
    if (local.ok()) return local.value() / "logs" / "jobs-drive.log";
    return {};
}

std::optional<std::filesystem::path> pictures_known_folder() {
    return folders::known_folder(folders::KnownFolder::Pictures);
}

std::optional<std::filesystem::path> durable_path(std::string_view file_name,
                                                  const std::optional<std::filesystem::path>& roaming) {
    // A missing roaming folder passes through as nullopt, which load_durable_text reports as
    // having no place to keep the file.
    auto folder = app_data_folder(roaming);
    if (!folder) return std::nullopt;
    return *folder / std::string(file_name);
}

}  // namespace kivoro::app
