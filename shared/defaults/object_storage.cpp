/*
 * Maps a named preference object to a file and reads or writes it. object_file_path joins an app
 * root, taken from the data kind or a mock data-location override, with the sanitised namespace,
 * name and suffix. read_stored_value opens and parses the file and passes the document to the
 * caller's decoder, warning on every failure except a missing file. store_object_text writes
 * atomically through one gate shared by all object writes.
 */
#include "shared/defaults/object_storage.h"

#include <fmt/format.h>

#include <system_error>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/log/log.h"
#include "base/mock_fs/atomic_write.h"
#include "base/mock_fs/folders.h"
#include "base/platform/files.h"
#include "base/platform/folders.h"
#include "base/platform/os_error.h"
#include "base/text/utf8.h"

namespace defaults {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAppName = "Corvane";
constexpr std::string_view kAppAuthor = "Drevix";

// ASCII letters, digits, blank, hyphen and underscore pass unchanged, and so does a dot anywhere
// but the first character, so no sanitised name starts with a dot.
bool kept_as_is(char32_t c, std::size_t position) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '-' || c == '_' || (c == '.' && position > 0);
}

// Kinds 1 and 2 share the local folder and 3 and 4 the program-data folder; any other value gives
// no root, which object_file_path reports as no app dir.
std::optional<fs::path> known_folder(std::uint8_t data_kind) {
  switch (data_kind) {
    case 0: return platform::roaming_app_data_folder();
    case 1:
    case 2: return platform::local_app_data_folder();
    case 3:
    case 4: return platform::program_data_folder();
    default: return std::nullopt;
  }
}

// Preference objects are not files that the program owns alone: their writes
// go on while the exit hooks run, so they pass a gate that is never closed.
mock_fs::AtomicWritesGate& object_writes_gate() {
  // Never deleted, so the gate outlives static destructors that run at exit.
  static auto* gate = new mock_fs::AtomicWritesGate;
  return *gate;
}

StorageError no_app_dir() {
  return StorageError{StorageError::Kind::NoAppDir, {}};
}

}  // namespace

ObjectStorage object_storage_location() {
  return ObjectStorage{"defaults", ".prefs.json", std::string(kAppName), std::string(kAppAuthor),
                       0};
}

ObjectStorage install_time_storage() {
  return ObjectStorage{"com.corvane.data", "", std::string(kAppName), std::string(kAppAuthor), 0};
}

std::string StorageError::text() const {
  if (kind == Kind::NoAppDir) return std::string(kNoAppDirText);
  return fs.display();
}

// Each character not kept as is becomes its decimal code point between commas: "a/b" gives
// "a,47,b" and a leading "." gives ",46,". position counts characters, not bytes, so the dot rule
// applies to the first code point.
std::string sanitize_path_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t position = 0; pos < text.size(); ++position) {
    char32_t c;
    // A byte that starts no valid sequence becomes U+FFFD, written as ",65533,", and only that
    // byte is skipped.
    if (text::utf8_sequence_length(text, pos) == 0) {
      c = U'\uFFFD';  // a stray byte counts as one replacement character
      ++pos;
    } else {
      c = text::decode_utf8(text, pos);
    }
    if (kept_as_is(c, position)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format(",{},", static_cast<std::uint32_t>(c));
    }
  }
  return out;
}

std::optional<fs::path> app_root_dir(const ObjectStorage& storage) {
  // An overridden data location replaces the whole folder scheme, so app name, author and data
  // kind are then ignored.
  if (mock_fs::data_location_overridden()) {
    auto data = mock_fs::resolve_data_dir();
    if (!data) return std::nullopt;
    return *data;
  }
  if (storage.app_name.empty() || storage.app_author.empty()) return std::nullopt;
  auto base = known_folder(storage.data_kind);
  if (!base) return std::nullopt;
  fs::path root = *base / sanitize_path_component(storage.app_author) /
                  sanitize_path_component(storage.app_name);
  std::error_code ec;
  // The root is created here, and a failure to create it makes the storage report no app dir.
  fs::create_directories(root, ec);
  if (ec) return std::nullopt;
  return root;
}

std::expected<fs::path, StorageError> object_file_path(const ObjectStorage& storage,
                                                       std::string_view name) {
  auto root = app_root_dir(storage);
  if (!root) return std::unexpected(no_app_dir());
  fs::path path = *root / sanitize_path_component(storage.namespace_);
  // An empty sanitised name leaves the suffix alone as the file name.
  return path / (sanitize_path_component(name) + storage.suffix);
}

bool read_stored_value(const ObjectStorage& storage, std::string_view name,
                       const ObjectDecoder& decode) {
  auto path = object_file_path(storage, name);
  if (!path) {
    CV_WARN(kLogTarget, "had an error deserializing object {}", path.error().text());
    return false;
  }
  auto file = platform::File::open(*path, platform::OpenMode::Read);
  if (!file) {
    // A folder or a FIFO where the object belongs is an object that cannot be
    // read, and says so; a missing one says nothing.
    if (platform::is_not_a_regular_file(file.error())) {
      CV_WARN(kLogTarget, "Error parsing json file: {}", platform::os_error_text(file.error()));
    }
    return false;
  }
  auto text = file->read_all();
  if (!text) {
    CV_WARN(kLogTarget, "Error parsing json file: {}", platform::os_error_text(text.error()));
    return false;
  }
  json::ReadOptions options;
  // Records refuse a field given twice while decoding; maps keep the last.
  options.duplicate_keys = json::DuplicateKeys::KeepAll;
  auto document = json::parse_document(*text, options);
  if (!document) {
    CV_WARN(kLogTarget, "Error parsing json file: {}", document.error().text());
    return false;
  }
  // A decoder failure logs with the same prefix as a parse failure, so malformed text and a
  // wrongly typed value read alike in the log.
  if (auto decoded = decode(document->node()); !decoded) {
    CV_WARN(kLogTarget, "Error parsing json file: {}", decoded.error().text());
    return false;
  }
  return true;
}

std::expected<void, StorageError> store_object_text(const ObjectStorage& storage,
                                                    std::string_view name, std::string_view text) {
  auto path = object_file_path(storage, name);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);  // a failure shows in the write
  auto written = mock_fs::atomic_write(object_writes_gate(), *path, text, /*replace=*/true);
  if (!written) return std::unexpected(StorageError{StorageError::Kind::Fs, written.error()});
  return {};
}

// Writes only to the main preference storage; other storages, such as the install time, call
// store_object_text with their own ObjectStorage.
std::expected<void, StorageError> store_object(std::string_view name, const json::Value& value) {
  return store_object_text(object_storage_location(), name, json::write_compact(value));
}

}  // namespace defaults
