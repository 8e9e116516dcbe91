#pragma once
// The TLS settings of every HTTPS client the process builds: the trusted roots
// and whether server certificates are verified at all. One process-wide value,
// replaced at most once by the start-up from the `tls-config` entries; each
// client copies it when it is built (build_client_config), so a replacement
// reaches only clients built afterwards.

#include <expected>
#include <memory>
#include <span>
#include <string>

#include "base/corvane_http_api/root_set.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace corvane_http_api::config {

inline constexpr const char* kTarget = "corvane_http_api::config";

struct TlsSettings {
  RootSet roots;
  // True switches server-certificate verification off.
  bool insecure = false;

  // A copy of the native root set, verification on.
  static TlsSettings default_value();

  bool operator==(const TlsSettings&) const = default;
};

// Reads the `tls-config` entries: each "key=value", split at every "=" and kept
// only with exactly two parts; a later key replaces an earlier one. insecure
// is true only for the value "true". ca_certs names a PEM file whose
// certificates alone become the roots; when it cannot be read, a Warn
// ("Failed to read CA certs: IOError(...). Will use system CA certs") and the
// native roots. Never fails, keeps no state.
TlsSettings set_tls_config(std::span<const std::string> entries);
// The same with the native root set given (tests build their own).
TlsSettings set_tls_config(std::span<const std::string> entries, const RootSet& native_roots);

// Replaces the process-wide settings (made with default_value() on first use).
void replace_tls_settings(TlsSettings settings);
// A copy of the process-wide settings.
TlsSettings current_tls_settings();

// Accepts every server certificate; the handshake signature is still checked
// by the TLS library, so the server must hold the key of the certificate it shows.
struct InsecureCertificateVerifier {
  static constexpr const char* kDebugText = "InsecureCertificateVerifier";
};

// What an HTTP client takes whole as its TLS configuration: TLS 1.3 and 1.2,
// the suites and groups below, verification against its own copy of the
// roots (web PKI: chain to any of the roots, host name, validity; no
// revocation lists), no client certificate and no ALPN, so HTTP/1.1.
struct TlsClientConfig {
  // OpenSSL's names of the TLS 1.3 suites, in order of preference.
  static constexpr const char* kTls13Suites =
      "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
  // The TLS 1.2 suites (ECDHE with ECDSA, then RSA; AES-GCM and ChaCha20).
  static constexpr const char* kTls12Suites =
      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
      "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
  static constexpr const char* kGroups = "X25519:P-256:P-384";

  std::string tls13_suites = kTls13Suites;
  std::string tls12_suites = kTls12Suites;
  std::string groups = kGroups;
  RootSet roots;
  // Set in insecure mode, in place of verification against `roots`.
  std::shared_ptr<const InsecureCertificateVerifier> insecure_verifier;

  bool verifies_server() const { return insecure_verifier == nullptr; }

  // Puts versions, suites, groups and a fresh certificate store holding only
  // `roots` on an OpenSSL context (replacing whatever store it had). Any root
  // is a trust anchor, an intermediate too, as in the web PKI.
  std::expected<void, TlsError> install(ssl_ctx_st* context) const;
};

// Installs only a fresh store of `roots` on the context (for clients that
// keep the TLS library's other defaults).
std::expected<void, TlsError> install_roots(const RootSet& roots, ssl_ctx_st* context);

// A configuration from the current process-wide settings: the roots under one
// read of the lock, then `insecure` under another. In insecure mode a Warn
// says that server certificates will not be verified, at every build.
TlsClientConfig build_client_config();

}  // namespace corvane_http_api::config
