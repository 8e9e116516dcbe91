// The settings file that the editor's process writes, read as the program
// reads it at start-up: the request envelope, then the LocalSettings body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/log/log.h"
#include "dive/orvel_endpoints/local/handlers/local_settings.h"
#include "dive/orvel_local/settings.h"
#include "shared/request_chaining/request.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logging::set_max_level(logging::Level::Off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = request_chaining::parse_request(text);
  if (!request) {
    (void)request.error().text();
    return 0;
  }
  if (request->kind != request_chaining::RequestKind::LocalSettings) return 0;
  const auto decoded = orvel_local::deserialize_settings_from_value(request->body);
  const auto applied =
      orvel_endpoints::local::handlers::handle_local_settings(request->version, request->body);
  // A body is applied exactly when it decodes and the version is not refused.
  if (applied.has_value() != (decoded.has_value() && request->version != 0)) std::abort();
  if (applied && orvel_local::current_local_settings() != *decoded) std::abort();
  (void)orvel_local::debug_text(orvel_local::current_local_settings());
  return 0;
}
