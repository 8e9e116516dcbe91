#pragma once
// The user's known folders, mapped onto the XDG base directories (see README.md).

#include <filesystem>
#include <optional>

namespace platform {

// Roaming application data: $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::filesystem::path> roaming_app_data_folder();
// Local application data: $XDG_DATA_HOME, else ~/.local/share.
std::optional<std::filesystem::path> local_app_data_folder();
// Machine-wide program data: /var/lib.
std::filesystem::path program_data_folder();
// The user's own folder for runtime files (locks): $XDG_RUNTIME_DIR when set
// and absolute. Never the shared /tmp, where another user could hold or plant
// a lock file.
std::optional<std::filesystem::path> runtime_folder();
// The user's profile: $HOME, else the home folder of the passwd entry.
std::optional<std::filesystem::path> profile_folder();

}  // namespace platform
