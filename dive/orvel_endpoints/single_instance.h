#pragma once
// One engine per product version and model: the lock file that the first
// instance holds while it serves, the port file beside it, and the settings
// file's model, which names both.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/mock_fs/file_system.h"
#include "dive/orvel_local/settings.h"

namespace orvel_endpoints {

inline constexpr std::string_view kLockFileBaseName = "Corvane-dive-local.lock";

// Eight hexadecimal characters, as a model hash is written.
bool is_model_hash(std::string_view text);

// "Corvane-dive-local.lock" followed by the model hash in the version folder.
// A text that is not a model hash never becomes part of a file name: the name
// then carries no hash.
std::filesystem::path lock_file_path(const std::filesystem::path& version_folder,
                                     std::string_view model_hash);

// The settings file's text, as UTF-8. A file larger than a request line may
// be is refused before it is read (a huge file would take its size in memory
// for the life of the process). The file is the user's, opened as the user
// means it (File::open_user_path). The error names the file.
std::expected<std::string, std::string> read_settings_file(const std::string& path);

// The start-up's early look at the settings file, as FatSettings: an object
// whose "body" is read as Settings, every other member skipped, or an array
// holding only that body. Any failure gives none and is not reported.
std::optional<orvel_local::Settings> read_fat_settings(const std::optional<std::string>& path);

// {"port":N}, compact, as printed and as stored in the port file.
std::string port_reply_text(std::uint16_t port);

// The port of a port file's content when it reads as {"port":N} (N from 1 to
// 65535, no other member); none for anything else, an empty file included.
std::optional<std::uint16_t> port_of_reply(std::string_view text);

// Removes a port file left by an earlier run; a missing one is fine.
std::expected<void, mock_fs::FsError> clear_port_file(const mock_fs::FileSystem& fs,
                                                      const std::filesystem::path& path);
// Replaces the port file's content in one step, so that a reader sees the old
// content, no file, or the whole new content, never a part.
std::expected<void, mock_fs::FsError> write_port_file(const mock_fs::FileSystem& fs,
                                                      const std::filesystem::path& path,
                                                      std::string_view reply_text);

}  // namespace orvel_endpoints
