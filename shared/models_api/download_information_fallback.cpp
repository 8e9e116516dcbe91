/*
 * Builds the download table once, from a file named by an environment variable or else from the
 * embedded JSON, and answers lookups by exact model id. Failing to open, read or decode the text
 * panics. The message starts with the source, either the file's path or the built-in table.
 */
#include "shared/models_api/download_information_fallback.h"

#include <cstdlib>

#include "base/panic/panic.h"
#include "base/platform/files.h"
#include "base/platform/os_error.h"
#include "embedded/download_information_fallback_json.h"

namespace models_api {

std::expected<DownloadTable, json::Error> decode_download_information_fallback(
    std::string_view text) {
  json::ReadOptions options;
  // Decoding the map keeps the last row of a repeated id.
  options.duplicate_keys = json::DuplicateKeys::KeepAll;
  // Repeated keys reach the decoder instead of being rejected while parsing, so the map decode can
  // resolve them.
  auto document = json::parse_document(text, options);
  if (!document) return std::unexpected(std::move(document.error()));
  return json::decode<DownloadTable>(document->node());
}

DownloadTable load_download_information_fallback() {
  std::string source = "built-in download table";
  std::string text;
  const char* path = std::getenv(std::string(kDownloadTableVariable).c_str());
  // An empty value counts as unset and falls back to the embedded table.
  if (path != nullptr && *path != '\0') {
    source = std::string("download table ") + path;
    auto file = platform::File::open(path, platform::OpenMode::Read);
    if (!file) panic_support::panic(source + ": " + platform::os_error_text(file.error()));
    auto read = file->read_all();
    if (!read) panic_support::panic(source + ": " + platform::os_error_text(read.error()));
    text = std::move(*read);
  } else {
    const auto bytes = embedded::download_information_fallback_json();
    text.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  auto table = decode_download_information_fallback(text);
  if (!table) panic_support::panic(source + " does not decode: " + table.error().text());
  return std::move(*table);
}

const DownloadTable& download_information_fallback() {
  // A panic leaves the value unset, so that every later access panics too.
  static const DownloadTable* table = new DownloadTable(load_download_information_fallback());
  return *table;
}

std::optional<DownloadInformation> find_download_information_fallback(std::string_view model_id) {
  const DownloadTable& table = download_information_fallback();
  auto it = table.find(model_id);
  if (it == table.end()) return std::nullopt;
  // The row is copied into the optional, so callers keep no reference into the table.
  return it->second;
}

}  // namespace models_api
