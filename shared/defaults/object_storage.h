#pragma once
// Small JSON objects, each in a file of its own under the user's application
// folder, shared with the product's other programs. No cache and no lock:
// every read opens and parses the file anew, and callers that read and
// rewrite one object serialise themselves. A failed read is an absent value
// with at most a warning; nothing here stops the program.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/decode.h"
#include "base/mock_fs/fs_error.h"

namespace defaults {

// Where a storage keeps its objects: <root>/<namespace>/<name><suffix>.
struct ObjectStorage {
  std::string namespace_;  // sanitised before use
  std::string suffix;      // may be empty
  std::string app_name;
  std::string app_author;
  // The known folder under the application root: 0 roaming application data,
  // 1 and 2 local application data, 3 and 4 program data.
  std::uint8_t data_kind = 0;
};

// The storage of the preference objects ("defaults", ".prefs.json").
ObjectStorage object_storage_location();
// The storage of "install_time" ("com.corvane.data", no suffix).
ObjectStorage install_time_storage();

inline constexpr std::string_view kLogTarget = "defaults::object_storage";
inline constexpr std::string_view kNoAppDirText = "Failed to get app directory";

struct StorageError {
  enum class Kind { NoAppDir, Fs };
  Kind kind = Kind::NoAppDir;
  mock_fs::FsError fs;  // Fs

  // "Failed to get app directory", or the file system's text.
  std::string text() const;
};

// The text made safe as one folder or file name: ASCII letters and digits,
// space, "-", "_" and "." (except first) stay; every other character becomes
// "," + its decimal code point + ",".
std::string sanitize_path_component(std::string_view text);

// The storage's application root, created when missing; absent when it cannot
// be had. Whether CORVANE_DATA_LOCATION moves it to the data folder is decided
// once per process, at the first use of any storage.
std::optional<std::filesystem::path> app_root_dir(const ObjectStorage& storage);

// The file of the object `name`; creates nothing.
std::expected<std::filesystem::path, StorageError> object_file_path(const ObjectStorage& storage,
                                                                    std::string_view name);

// Decodes the file's one JSON value into the caller's record.
using ObjectDecoder = std::function<std::expected<void, json::Error>(json::Node)>;

// Reads the object with `decode`; false when there is none or it is unreadable
// (logged as the warnings "had an error deserializing object ..." or "Error
// parsing json file: ..."). A missing file is not logged.
bool read_stored_value(const ObjectStorage& storage, std::string_view name,
                       const ObjectDecoder& decode);

template <class T>
std::optional<T> read_stored_object(const ObjectStorage& storage, std::string_view name) {
  std::optional<T> out;
  read_stored_value(storage, name, [&out](json::Node node) -> std::expected<void, json::Error> {
    auto value = json::decode<T>(node);
    if (!value) return std::unexpected(std::move(value.error()));
    out = std::move(*value);
    return {};
  });
  return out;
}

// Writes `text` as the object `name` of `storage`, creating the namespace
// folder. The file is replaced whole (a temporary file beside it, then a
// rename), so that a reader in another process never meets half an object.
std::expected<void, StorageError> store_object_text(const ObjectStorage& storage,
                                                    std::string_view name, std::string_view text);

// Writes `value` as compact JSON, the object `name` of the default storage.
std::expected<void, StorageError> store_object(std::string_view name, const json::Value& value);

}  // namespace defaults
