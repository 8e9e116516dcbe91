#pragma once
// Where model files live ("models" in the data folder) and how they are
// named: the model hash, ".", then "corvanemodel" (final) or
// "corvanemodel.partial" (download in progress). A hash names a file only
// when it is eight hexadecimal digits, so a hash from the web can never
// reach outside the models folder.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/mock_fs/file_system.h"
#include "dive/orvel_local/error.h"
#include "dive/orvel_local/settings.h"

namespace orvel_local {

inline constexpr std::string_view kModelExtension = "corvanemodel";
inline constexpr std::string_view kPartialExtension = "corvanemodel.partial";

// The data folder joined with "models"; nothing is created.
std::expected<std::filesystem::path, Error> models_dir(const mock_fs::FileSystem& fs);

// The first 12 characters of the hash (never cutting a character), ".",
// then the extension.
std::string model_file_name(std::string_view hash, std::string_view extension);

// Eight hexadecimal digits.
bool is_model_hash(std::string_view hash);

// The models folder joined with the hash's file name and `extension`; a hash
// that is not eight hexadecimal digits is refused (Msg).
std::expected<std::filesystem::path, Error> model_file_path(
    const mock_fs::FileSystem& fs, std::string_view hash,
    std::string_view extension = kModelExtension);

// The partial and the final file of the model named by the settings.
std::expected<std::filesystem::path, Error> partial_model_file_path(
    const mock_fs::FileSystem& fs, const DownloadSettings& settings);
std::expected<std::filesystem::path, Error> settings_model_file_path(
    const mock_fs::FileSystem& fs, const DownloadSettings& settings);

}  // namespace orvel_local
