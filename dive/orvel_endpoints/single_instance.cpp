/*
 * Names and reads the files that keep one engine per version folder and model. The lock file name
 * carries the model hash only when it is eight hexadecimal digits. The settings file is read with
 * a size cap and a UTF-8 check, and an early look decodes only its "body" as Settings. The
 * {"port":N} reply is formatted and strictly parsed here. The port file is written atomically and
 * removed through the file-system facade.
 */
#include "dive/orvel_endpoints/single_instance.h"

#include <fmt/format.h>

#include "base/json/decode.h"
#include "base/json/reader.h"
#include "base/locking/named_lock.h"
#include "base/platform/file_status.h"
#include "base/platform/files.h"
#include "base/text/utf8.h"
#include "dive/orvel_endpoints/local/server.h"
#include "shared/request_chaining/request.h"

namespace orvel_endpoints {

bool is_model_hash(std::string_view text) {
  // Case is not folded, so "ABCDEF01" and "abcdef01" name different lock files.
  if (text.size() != 8) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::filesystem::path lock_file_path(const std::filesystem::path& version_folder,
                                     std::string_view model_hash) {
  std::string name(kLockFileBaseName);
  // Any other text, "../../x1" for one, is dropped rather than put into the path, so the result
  // stays directly in `version_folder`.
  if (is_model_hash(model_hash)) name += model_hash;
  return version_folder / name;
}

std::expected<std::string, std::string> read_settings_file(const std::string& path) {
  const std::string quoted = locking::quoted(path);
  // The cap applies only when the status is known and the path is not a directory. Otherwise the
  // open below runs, and its error is what gets reported.
  if (auto status = platform::file_status(path);
      status && !status->is_directory && status->size > local::kMaxRequestLineBytes) {
    return std::unexpected(fmt::format("the settings file {} is larger than {} bytes ({} bytes)",
                                       quoted, local::kMaxRequestLineBytes, status->size));
  }
  const auto failed = [&](const std::string& why) {
    return std::unexpected(fmt::format("could not read the settings file {}: {}", quoted, why));
  };
  auto file = platform::File::open_user_path(path, platform::OpenMode::Read);
  if (!file) return failed(file.error().message());
  auto text = file->read_all();
  if (!text) return failed(text.error().message());
  // Invalid UTF-8 is reported like a read failure, with the description of the bad bytes.
  if (auto bad = text::validate_utf8(*text)) return failed(text::describe(*bad));
  return std::move(*text);
}

std::optional<orvel_local::Settings> read_fat_settings(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  auto text = read_settings_file(*path);
  if (!text) return std::nullopt;
  // Parsed with the request reader's options, so the JSON rules match those of a request line.
  auto document = json::parse_document(*text, request_chaining::request_read_options());
  if (!document) return std::nullopt;
  // An object whose one member read is "body", or an array of that body
  // alone: the envelope's version and kind are the request runner's concern.
  orvel_local::Settings settings;
  // Only "body" is declared, and it is required, so an object without it fails.
  auto read =
      json::read_record(document->node(), "FatSettings", {json::required("body", settings)});
  if (!read) return std::nullopt;
  return settings;
}

std::string port_reply_text(std::uint16_t port) {
  return fmt::format("{{\"port\":{}}}", port);
}

std::optional<std::uint16_t> port_of_reply(std::string_view text) {
  auto value = json::parse(text);
  // Exactly one member, so an extra key such as "x" rejects the text.
  if (!value || !value->is_object() || value->size() != 1) return std::nullopt;
  auto port = value->find("port");
  // Only an unsigned integer counts, so "49152", 49152.0 and -1 are all refused.
  if (port == value->end() || !port->is_number_unsigned()) return std::nullopt;
  const auto number = port->get<std::uint64_t>();
  // Checked before the narrowing cast: 0 and 65536 give none instead of wrapping.
  if (number == 0 || number > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(number);
}

std::expected<void, mock_fs::FsError> clear_port_file(const mock_fs::FileSystem& fs,
                                                      const std::filesystem::path& path) {
  return fs.remove_file_if_exists(path);
}

std::expected<void, mock_fs::FsError> write_port_file(const mock_fs::FileSystem& fs,
                                                      const std::filesystem::path& path,
                                                      std::string_view reply_text) {
  return fs.write(path, reply_text, /*atomic=*/true);
}

}  // namespace orvel_endpoints
