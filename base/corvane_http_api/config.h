#pragma once
// The process-wide TLS settings that every HTTPS client built afterwards uses,
// and the command-line entries that set them.
//
// Until the web API client exists this keeps only what the entries ask for:
// whether certificate verification is off, and the PEM text of the roots
// file named by ca_certs (absent: the system's roots).

#include <optional>
#include <span>
#include <string>

namespace corvane_http_api::config {

inline constexpr const char* kTarget = "corvane_http_api::config";

struct TlsSettings {
  // PEM text of the trusted roots; absent means the system's roots.
  std::optional<std::string> roots_pem;
  bool insecure = false;

  bool operator==(const TlsSettings&) const = default;
};

// Reads the `tls-config` entries: each "key=value" (split at every "=", kept
// only with exactly two parts; a later key replaces an earlier one). The key
// insecure with the value "true" turns verification off; ca_certs names a PEM
// file whose text becomes the roots, or, when it cannot be read, is logged
// ("Failed to read CA certs: ... . Will use system CA certs") and ignored.
TlsSettings set_tls_config(std::span<const std::string> entries);

// Replaces the process-wide settings.
void replace_tls_settings(TlsSettings settings);
// A copy of the process-wide settings (the defaults until a replacement).
TlsSettings current_tls_settings();

}  // namespace corvane_http_api::config
