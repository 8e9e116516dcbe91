/*
 * Builds the paths of model files: the data folder's "models" subfolder joined with a name made
 * from a model hash and an extension. model_file_path checks the hash before it forms any path.
 * The two settings helpers take the hash from the download settings' model record and differ only
 * in the extension, so a model's partial and final files sit side by side.
 */
#include "dive/orvel_local/model_files.h"

namespace orvel_local {

std::expected<std::filesystem::path, Error> models_dir(const mock_fs::FileSystem& fs) {
  auto data = fs.data_dir();
  // A failure to find the data folder is passed on as a file-system Error; the models folder
  // itself is never created here.
  if (!data) return std::unexpected(Error::from_fs(data.error()));
  return *data / "models";
}

std::string model_file_name(std::string_view hash, std::string_view extension) {
  std::size_t end = 0;
  // Counts characters, not bytes. For "0a1b2c3d" each step takes one byte, so the loop stops at
  // end 8 and the name is "0a1b2c3d.corvanemodel".
  for (int taken = 0; taken < 12 && end < hash.size(); ++taken) {
    ++end;
    // Skip the continuation bytes of a UTF-8 sequence.
    while (end < hash.size() && (static_cast<unsigned char>(hash[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(hash.substr(0, end)) + "." + std::string(extension);
}

bool is_model_hash(std::string_view hash) {
  // The size is in bytes, so any non-ASCII character fails either this test or the hex test below.
  if (hash.size() != 8) return false;
  for (char c : hash) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::expected<std::filesystem::path, Error> model_file_path(const mock_fs::FileSystem& fs,
                                                            std::string_view hash,
                                                            std::string_view extension) {
  // Checked before the data folder is looked up, so a bad hash always yields this message.
  if (!is_model_hash(hash)) {
    return std::unexpected(Error::from_msg("model hash is not eight hexadecimal digits"));
  }
  auto dir = models_dir(fs);
  if (!dir) return std::unexpected(dir.error());
  return *dir / model_file_name(hash, extension);
}

std::expected<std::filesystem::path, Error> partial_model_file_path(
    const mock_fs::FileSystem& fs, const DownloadSettings& settings) {
  return model_file_path(fs, settings.model.crc32_over_file_without_headers, kPartialExtension);
}

std::expected<std::filesystem::path, Error> settings_model_file_path(
    const mock_fs::FileSystem& fs, const DownloadSettings& settings) {
  return model_file_path(fs, settings.model.crc32_over_file_without_headers, kModelExtension);
}

}  // namespace orvel_local
