/*
 * Keeps the process-wide TLS settings behind a lock, builds them from `tls-config` entries, and
 * turns them into per-client configurations and OpenSSL contexts. set_tls_config parses the
 * entries and, through roots_of_file, reads a PEM roots file. replace_tls_settings stores the
 * result, and build_client_config copies it out. TlsClientConfig::install and install_roots then
 * write versions, suites, groups and a new certificate store onto a context.
 */
#include "base/corvane_http_api/config.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <map>

#include "base/async_world/locked_value.h"
#include "base/corvane_http_api/native_roots.h"
#include "base/corvane_http_api/pem.h"
#include "base/log/log.h"

namespace corvane_http_api::config {
namespace {

// Created on the first call, with the language's thread-safe static initialization, and never
// deleted, so the value stays usable for the life of the process.
async_world::LockedValue<TlsSettings>& slot() {
  static auto* instance = new async_world::LockedValue<TlsSettings>(TlsSettings::default_value());
  return *instance;
}

// Skips any entry with no "=" or with more than one, e.g. "insecure" or "insecure=true=true".
// insert_or_assign lets a later key win.
std::map<std::string, std::string> entry_map(std::span<const std::string> entries) {
  std::map<std::string, std::string> map;
  for (const std::string& entry : entries) {
    const size_t first = entry.find('=');
    if (first == std::string::npos || entry.find('=', first + 1) != std::string::npos) continue;
    map.insert_or_assign(entry.substr(0, first), entry.substr(first + 1));
  }
  return map;
}

// A readable file gives only its own certificates, possibly none. A block that is not X.509 is
// warned about and left out. The native roots are used only when the file itself cannot be read or
// parsed.
RootSet roots_of_file(const std::string& path, const RootSet& native_roots) {
  // Plain file access: the roots file is the user's, not one of the program's.
  auto certificates = read_pem_certificate_file(path);
  if (!certificates) {
    CV_WARN(kTarget, "Failed to read CA certs: IOError({}). Will use system CA certs",
            certificates.error().debug());
    return native_roots;
  }
  RootSet roots;
  for (const std::string& der : *certificates) {
    if (auto added = roots.add(der); !added) {
      CV_WARN(kTarget, "Failed to add CA cert to root store: {}", added.error().debug());
    }
  }
  return roots;
}

}  // namespace

TlsSettings TlsSettings::default_value() {
  return TlsSettings{native_root_certs(), false};
}

TlsSettings set_tls_config(std::span<const std::string> entries) {
  return set_tls_config(entries, native_root_certs());
}

TlsSettings set_tls_config(std::span<const std::string> entries, const RootSet& native_roots) {
  const auto map = entry_map(entries);
  TlsSettings settings;
  if (auto it = map.find("insecure"); it != map.end()) settings.insecure = it->second == "true";
  // ca_certs is honoured whether or not insecure is set.
  if (auto it = map.find("ca_certs"); it != map.end()) {
    settings.roots = roots_of_file(it->second, native_roots);
  } else {
    settings.roots = native_roots;
  }
  return settings;
}

void replace_tls_settings(TlsSettings settings) {
  slot().set(std::move(settings));
}

TlsSettings current_tls_settings() {
  return slot().get();
}

std::expected<void, TlsError> install_roots(const RootSet& roots, ssl_ctx_st* context) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return std::unexpected(take_tls_error("X509_STORE_new"));
  for (const std::string& der : roots.certificates()) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    // A certificate that fails to parse or to enter the store is skipped. Its OpenSSL error is
    // cleared so that a later take_tls_error does not report it.
    X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // A duplicate is no error: the set keeps them, the store needs one.
    if (certificate == nullptr || !X509_STORE_add_cert(store, certificate)) ERR_clear_error();
    // X509_free accepts null, and the store keeps its own reference to an added certificate, so
    // the local reference is released in every case.
    X509_free(certificate);
  }
  // Any root ends a chain, as a trust anchor does, even when it is not self-signed.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_cert_store(context, store);  // takes ownership, frees the old store
  return {};
}

// The steps run in this order and stop at the first failure, so earlier steps stay applied to the
// context. The certificate store comes last.
std::expected<void, TlsError> TlsClientConfig::install(ssl_ctx_st* context) const {
  if (!SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) ||
      !SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION)) {
    return std::unexpected(take_tls_error("protocol versions"));
  }
  if (!SSL_CTX_set_ciphersuites(context, tls13_suites.c_str()) ||
      !SSL_CTX_set_cipher_list(context, tls12_suites.c_str())) {
    return std::unexpected(take_tls_error("cipher suites"));
  }
  if (!SSL_CTX_set1_groups_list(context, groups.c_str())) {
    return std::unexpected(take_tls_error("key-exchange groups"));
  }
  // No early data; sessions may be resumed from the client's in-memory cache.
  SSL_CTX_set_max_early_data(context, 0);
  return install_roots(roots, context);
}

// Each insecure build gets its own verifier object, and the roots are copied whether or not they
// will be used.
TlsClientConfig build_client_config() {
  TlsClientConfig config;
  config.roots = slot().read([](const TlsSettings& s) { return s.roots; });
  if (slot().read([](const TlsSettings& s) { return s.insecure; })) {
    CV_WARN(kTarget,
            "Building a TLS client configuration that does not verify server certificates "
            "(tls-config insecure=true)");
    config.insecure_verifier = std::make_shared<const InsecureCertificateVerifier>();
  }
  return config;
}

}  // namespace corvane_http_api::config
