#pragma once
// The trusted roots of a TLS client: an ordered list of certificates, each
// checked to be X.509 when it is added. Duplicates stay, in the order added.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_http_api::config {

// An error of the TLS library (OpenSSL), with its reason text.
struct TlsError {
  std::string message;
  // InvalidCertificate("...")
  std::string debug() const;
};

// The current thread's OpenSSL errors as one text (the queue is emptied).
TlsError take_tls_error(std::string_view context);

class RootSet {
 public:
  // Appends the certificate with this DER encoding; a certificate that does not
  // parse as X.509 (or has bytes after it) is refused and the set is unchanged.
  std::expected<void, TlsError> add(std::string_view der);

  // The DER encodings, in the order added.
  const std::vector<std::string>& certificates() const { return der_; }
  std::size_t size() const { return der_.size(); }
  bool empty() const { return der_.empty(); }

  bool operator==(const RootSet&) const = default;

 private:
  std::vector<std::string> der_;
};

}  // namespace corvane_http_api::config
