/*
 * Builds X.509 certificates in memory with OpenSSL for tests. make() creates a fresh P-256 key and
 * a version 3 certificate, fills in its validity, subject, issuer and extensions, and signs it
 * with its own key or a Signer's. The public make_* functions pick the CA or leaf settings and the
 * chain to carry. OpenSSL objects are held in shared_ptrs with their free functions, so copies of
 * a Certificate share them; each Certificate keeps the intermediates above it but not the root.
 */
#include "base/test_support/net/certificates.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <fstream>

#include "base/panic/panic.h"

namespace test_support {
namespace {

// Takes ownership of the raw pointer, pairing it with the matching OpenSSL free function.
std::shared_ptr<x509_st> own(X509* x) {
  return std::shared_ptr<x509_st>(x, X509_free);
}
std::shared_ptr<evp_pkey_st> own(EVP_PKEY* k) {
  return std::shared_ptr<evp_pkey_st>(k, EVP_PKEY_free);
}

// A failed OpenSSL call panics instead of returning an error, so a test fails where its setup went
// wrong.
void check(bool ok, const char* what) {
  if (!ok) panic_support::panic(std::string("test certificate: ") + what);
}

// Copies the memory BIO's contents and then frees the BIO, so the caller hands it over.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(size));
  BIO_free(bio);
  return text;
}

std::shared_ptr<evp_pkey_st> new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key");
  return own(key);
}

void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer and subject in the context let the "hash" and "keyid:always" values be worked out
  // from the keys.
  X509V3_set_ctx(&ctx, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(extension != nullptr, "extension");
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

struct Signer {
  X509* certificate;  // null for self-signed
  EVP_PKEY* key;
};

Certificate make(const std::string& common_name, bool ca, const CertificateOptions& options,
                 const Signer* signer, std::vector<Certificate> chain) {
  // Serials start at 1000 and rise with each certificate made in the process, so no two share one.
  static std::atomic<long> serial{1000};
  auto key = new_key();
  X509* x = X509_new();
  check(x != nullptr, "X509_new");
  auto certificate = own(x);
  // The value 2 stands for X.509 version 3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // The offsets are seconds from now: the default valid_from of -24 h puts notBefore one day back.
  X509_gmtime_adj(X509_getm_notBefore(x), options.valid_from.count());
  X509_gmtime_adj(X509_getm_notAfter(x), options.valid_until.count());
  X509_set_pubkey(x, key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Corvane Tests"), -1, -1, 0);
  // UTF-8, so that a test can give a server a name of any characters.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // Without a signer the certificate is its own issuer and signs with its own new key.
  X509* issuer = signer ? signer->certificate : x;
  EVP_PKEY* issuer_key = signer ? signer->key : key.get();
  X509_set_issuer_name(x, X509_get_subject_name(issuer));
  add_extension(x, issuer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_extension(x, issuer, NID_key_usage,
                ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  add_extension(x, issuer, NID_subject_key_identifier, "hash");
  add_extension(x, issuer, NID_authority_key_identifier, "keyid:always");
  if (!options.extended_key_usage.empty()) {
    add_extension(x, issuer, NID_ext_key_usage, options.extended_key_usage);
  }
  if (!ca) {
    std::vector<std::string> names;
    for (const auto& dns : options.dns_names) names.push_back("DNS:" + dns);
    for (const auto& ip : options.ip_addresses) names.push_back("IP:" + ip);
    if (!names.empty())
      add_extension(x, issuer, NID_subject_alt_name, fmt::format("{}", fmt::join(names, ",")));
  }
  check(X509_sign(x, issuer_key, EVP_sha256()) > 0, "sign");
  return Certificate(certificate, key, std::move(chain));
}

// A root issuer adds nothing; any other issuer comes first, then its own chain, e.g. a leaf under
// the intermediate gets [intermediate].
std::vector<Certificate> chain_below(const Certificate& issuer, bool issuer_is_root) {
  std::vector<Certificate> chain;
  if (!issuer_is_root) {
    chain.push_back(issuer);
    for (const auto& c : issuer.chain()) chain.push_back(c);
  }
  return chain;
}

// A certificate counts as self-signed when X509_check_issued accepts it as its own issuer.
bool self_signed(const Certificate& c) {
  return X509_check_issued(c.x509(), c.x509()) == X509_V_OK;
}

}  // namespace

Certificate::Certificate(std::shared_ptr<x509_st> certificate, std::shared_ptr<evp_pkey_st> key,
                         std::vector<Certificate> chain)
    : certificate_(std::move(certificate)), key_(std::move(key)), chain_(std::move(chain)) {}

std::string Certificate::pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate_.get());
  return bio_text(bio);
}

std::string Certificate::der() const {
  unsigned char* out = nullptr;
  // With a null output pointer, i2d_X509 allocates the buffer, which is released with
  // OPENSSL_free.
  const int size = i2d_X509(certificate_.get(), &out);
  check(size > 0, "i2d_X509");
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(size));
  OPENSSL_free(out);
  return der;
}

std::string Certificate::key_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio);
}

std::string Certificate::chain_pem() const {
  std::string text = pem();
  for (const auto& c : chain_) text += c.pem();
  return text;
}

// Roots are valid for a year and carry no extended key usage.
Certificate make_root_ca(const std::string& name) {
  CertificateOptions options;
  options.valid_until = std::chrono::hours(24 * 365);
  options.extended_key_usage.clear();
  return make(name, true, options, nullptr, {});
}

Certificate make_intermediate_ca(const Certificate& issuer, const std::string& name) {
  // Intermediates keep the default 30-day validity but drop the extended key usage.
  CertificateOptions options;
  options.extended_key_usage.clear();
  const Signer signer{issuer.x509(), issuer.key()};
  return make(name, true, options, &signer, chain_below(issuer, self_signed(issuer)));
}

Certificate make_server_certificate(const Certificate& issuer, const CertificateOptions& options) {
  const Signer signer{issuer.x509(), issuer.key()};
  return make(options.common_name, false, options, &signer,
              chain_below(issuer, self_signed(issuer)));
}

// Uses the caller's usage and validity; being a CA, it gets no subject alternative names.
Certificate make_self_signed_ca(const std::string& name, const CertificateOptions& options) {
  return make(name, true, options, nullptr, {});
}

void write_pem_file(const std::filesystem::path& path,
                    const std::vector<Certificate>& certificates) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const auto& c : certificates) out << c.pem();
  // The stream state is checked once, after all certificates are written.
  check(static_cast<bool>(out), "write_pem_file");
}

}  // namespace test_support
