#include "base/corvane_http_api/native_roots.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <expected>
#include <vector>

#include "base/corvane_http_api/config.h"
#include "base/corvane_http_api/pem.h"
#include "base/log/log.h"
#include "base/mock_fs/fs_error.h"
#include "base/panic/panic.h"
#include "embedded/public_roots_pem.h"
#include "embedded/public_roots_source.h"

namespace corvane_http_api::config {
namespace {

using Certificates = std::vector<std::string>;

std::expected<Certificates, mock_fs::IoError> read_pem_file(const std::string& path) {
  auto certificates = read_pem_certificate_file(path);
  if (!certificates && !certificates.error().custom.empty()) {
    certificates.error().custom =
        "could not load PEM file \"" + path + "\": " + certificates.error().custom;
  }
  return certificates;
}

// Usable for server authentication (no usage list, or one naming it) and
// inside its validity period. A certificate that does not parse is kept so
// that the root set refuses it and the refusal is logged.
bool usable_now(const std::string& der, std::chrono::system_clock::time_point now) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (certificate == nullptr) return true;
  bool usable = true;
  if (X509_get_extension_flags(certificate) & EXFLAG_XKUSAGE) {
    usable = (X509_get_extended_key_usage(certificate) & XKU_SSL_SERVER) != 0;
  }
  time_t t = std::chrono::system_clock::to_time_t(now);
  usable = usable && X509_cmp_time(X509_get0_notBefore(certificate), &t) < 0 &&
           X509_cmp_time(X509_get0_notAfter(certificate), &t) > 0;
  X509_free(certificate);
  return usable;
}

std::expected<Certificates, mock_fs::IoError> load_platform_certificates(
    const NativeSources& sources) {
  if (sources.ssl_cert_file) return read_pem_file(*sources.ssl_cert_file);
  auto all = read_pem_file(sources.platform_bundle.string());
  if (!all) return all;
  Certificates taken;
  for (std::string& der : *all) {
    if (usable_now(der, sources.now)) taken.push_back(std::move(der));
  }
  return taken;
}

RootSet parse_builtin_roots() {
  const auto bytes = embedded::public_roots_pem();
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto certificates = read_pem_certificates(text);
  RootSet roots;
  // The table is made and checked at build time; a failure here is a broken build.
  if (!certificates) panic_support::panic("built-in public roots do not read as PEM");
  for (const std::string& der : *certificates) {
    if (!roots.add(der)) panic_support::panic("a built-in public root is not X.509");
  }
  return roots;
}

}  // namespace

const RootSet& builtin_public_roots() {
  static const RootSet* roots = new RootSet(parse_builtin_roots());
  return *roots;
}

const std::string& public_roots_source() {
  static const std::string* source = [] {
    const auto bytes = embedded::public_roots_source();
    std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return new std::string(text + ", " + std::to_string(builtin_public_roots().size()) + " roots");
  }();
  return *source;
}

NativeSources NativeSources::current() {
  NativeSources sources;
  if (const char* value = std::getenv("SSL_CERT_FILE")) sources.ssl_cert_file = value;
  return sources;
}

RootSet load_native_root_certs(const NativeSources& sources) {
  RootSet roots = builtin_public_roots();
  auto loaded = load_platform_certificates(sources);
  if (!loaded) {
    CV_ERROR(kTarget, "native certificates: failed to load native certificate store: {}",
             loaded.error().debug());
    return roots;
  }
  for (const std::string& der : *loaded) {
    if (auto added = roots.add(der); !added) {
      CV_ERROR(kTarget, "native certificates: failed to add certificate: {}",
               added.error().debug());
    }
  }
  return roots;
}

const RootSet& native_root_certs() {
  static const RootSet* roots = new RootSet(load_native_root_certs(NativeSources::current()));
  return *roots;
}

}  // namespace corvane_http_api::config
