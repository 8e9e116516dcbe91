#pragma once
// Certificates made with OpenSSL at test time: a private root, intermediates,
// and server certificates (good, expired, for another host). Keys are P-256.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

struct x509_st;
struct evp_pkey_st;

namespace test_support {

struct CertificateOptions {
  // UTF-8, at most 64 characters.
  std::string common_name = "localhost";
  // Subject alternative names; a server certificate for the loopback server
  // names 127.0.0.1 (and localhost).
  std::vector<std::string> dns_names = {"localhost"};
  std::vector<std::string> ip_addresses = {"127.0.0.1"};
  // Validity, relative to now.
  std::chrono::seconds valid_from = -std::chrono::hours(24);
  std::chrono::seconds valid_until = std::chrono::hours(24 * 30);
  // The extended key usage, as OpenSSL's config text ("serverAuth",
  // "clientAuth"); empty for none.
  std::string extended_key_usage = "serverAuth";
};

// A certificate with its private key and the chain of intermediates above it
// (not the root).
class Certificate {
 public:
  Certificate(std::shared_ptr<x509_st> certificate, std::shared_ptr<evp_pkey_st> key,
              std::vector<Certificate> chain);

  std::string pem() const;
  std::string der() const;
  std::string key_pem() const;
  // This certificate's PEM followed by its intermediates': what a server sends.
  std::string chain_pem() const;

  x509_st* x509() const { return certificate_.get(); }
  evp_pkey_st* key() const { return key_.get(); }
  const std::vector<Certificate>& chain() const { return chain_; }

 private:
  std::shared_ptr<x509_st> certificate_;
  std::shared_ptr<evp_pkey_st> key_;
  std::vector<Certificate> chain_;
};

// A self-signed root certification authority.
Certificate make_root_ca(const std::string& name);
// A CA certificate signed by `issuer`.
Certificate make_intermediate_ca(const Certificate& issuer, const std::string& name);
// A server (leaf) certificate signed by `issuer`.
Certificate make_server_certificate(const Certificate& issuer,
                                    const CertificateOptions& options = {});
// A self-signed certificate with the given usage and validity, as in a
// platform bundle (it is its own issuer and a CA).
Certificate make_self_signed_ca(const std::string& name, const CertificateOptions& options);

// Writes the PEM texts one after another into a new file.
void write_pem_file(const std::filesystem::path& path,
                    const std::vector<Certificate>& certificates);

// A private root and a good server certificate for 127.0.0.1 signed by it,
// through one intermediate; plus the odd ones the trust tests need.
struct TestPki {
  Certificate root = make_root_ca("Corvane Test Root");
  Certificate intermediate = make_intermediate_ca(root, "Corvane Test Intermediate");
  Certificate server = make_server_certificate(intermediate);
  Certificate expired = make_server_certificate(
      intermediate,
      {.valid_from = -std::chrono::hours(48), .valid_until = -std::chrono::hours(24)});
  Certificate wrong_host = make_server_certificate(
      intermediate,
      {.common_name = "wrong.example", .dns_names = {"wrong.example"}, .ip_addresses = {}});
};

}  // namespace test_support
