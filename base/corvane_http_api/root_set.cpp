#include "base/corvane_http_api/root_set.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include "base/text/debug_quoted.h"

namespace corvane_http_api::config {

std::string TlsError::debug() const {
  return "InvalidCertificate(" + text::debug_quoted(message) + ")";
}

TlsError take_tls_error(std::string_view context) {
  std::string message(context);
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    message += message.empty() ? "" : ": ";
    message += buffer;
  }
  return TlsError{message};
}

std::expected<void, TlsError> RootSet::add(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (certificate == nullptr) return std::unexpected(take_tls_error("bad DER encoding"));
  const bool whole = p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
  X509_free(certificate);
  if (!whole) return std::unexpected(TlsError{"trailing bytes after the certificate"});
  der_.emplace_back(der);
  return {};
}

}  // namespace corvane_http_api::config
