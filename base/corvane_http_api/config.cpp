#include "base/corvane_http_api/config.h"

#include <map>

#include "base/async_world/locked_value.h"
#include "base/log/log.h"
#include "base/platform/files.h"

namespace corvane_http_api::config {
namespace {

async_world::LockedValue<TlsSettings>& slot() {
  static auto* instance = new async_world::LockedValue<TlsSettings>;
  return *instance;
}

std::map<std::string, std::string> entry_map(std::span<const std::string> entries) {
  std::map<std::string, std::string> map;
  for (const std::string& entry : entries) {
    const size_t first = entry.find('=');
    if (first == std::string::npos || entry.find('=', first + 1) != std::string::npos) continue;
    map.insert_or_assign(entry.substr(0, first), entry.substr(first + 1));
  }
  return map;
}

}  // namespace

TlsSettings set_tls_config(std::span<const std::string> entries) {
  const auto map = entry_map(entries);
  TlsSettings settings;
  if (auto it = map.find("insecure"); it != map.end()) settings.insecure = it->second == "true";
  if (auto it = map.find("ca_certs"); it != map.end()) {
    auto file = platform::File::open(it->second, platform::OpenMode::Read);
    std::expected<std::string, std::error_code> text =
        file ? file->read_all() : std::unexpected(file.error());
    if (text) {
      settings.roots_pem = std::move(*text);
    } else {
      CV_WARN(kTarget, "Failed to read CA certs: IOError({}). Will use system CA certs",
              text.error().message());
    }
  }
  return settings;
}

void replace_tls_settings(TlsSettings settings) {
  slot().set(std::move(settings));
}

TlsSettings current_tls_settings() {
  return slot().get();
}

}  // namespace corvane_http_api::config
