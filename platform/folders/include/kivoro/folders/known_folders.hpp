// The user's folders as the system names them. Windows: the known folders
// (SHGetKnownFolderPath). Elsewhere: RoamingAppData is $XDG_DATA_HOME, else
// $HOME/.local/share; LocalAppData is $XDG_STATE_HOME, else $HOME/.local/state;
// Pictures is XDG_PICTURES_DIR of $XDG_CONFIG_HOME/user-dirs.dirs. A POSIX
// candidate must be absolute and, where it exists, a folder of this user's
// that no other user may write to.
// Any thread. No usable folder is none; nothing throws.
#pragma once

#include <filesystem>
#include <optional>

namespace kivoro::folders {

enum class KnownFolder { RoamingAppData, LocalAppData, Pictures };

// The folder, or none when the system does not say (or names one unfit).
std::optional<std::filesystem::path> known_folder(KnownFolder which);

}  // namespace kivoro::folders
