#pragma once
// The native root set: the built-in public roots, then the platform's
// certificates. On Linux the platform's are the PEM file named by
// SSL_CERT_FILE, or else the distribution's bundle, of which only the
// certificates usable for server authentication and valid now are taken
// (the bundle may hold roots that a local administrator added for other uses).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/corvane_http_api/root_set.h"

namespace corvane_http_api::config {

inline constexpr const char* kPlatformBundle = "/etc/ssl/certs/ca-certificates.crt";

// The public roots built into the program: the list committed in
// data/public_roots, in its order (see public_roots_source()).
const RootSet& builtin_public_roots();
// "ca-certificates <version> (Mozilla <version>), <count> roots": where the
// list was taken from.
const std::string& public_roots_source();

// Where the platform's certificates come from.
struct NativeSources {
  // The value of SSL_CERT_FILE when it is set (the empty text included).
  std::optional<std::string> ssl_cert_file;
  std::filesystem::path platform_bundle = kPlatformBundle;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();

  // From the environment and the clock.
  static NativeSources current();
};

// Builds a native root set. Never fails: a platform load that fails is logged
// ("native certificates: failed to load native certificate store: ...") and
// leaves the built-in roots alone; a refused certificate is logged and skipped.
RootSet load_native_root_certs(const NativeSources& sources);

// The process's native root set, built once from NativeSources::current() on
// first use.
const RootSet& native_root_certs();

}  // namespace corvane_http_api::config
