#include "base/corvane_http_api/native_roots.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/x509.h>

#include <sstream>

#include "base/corvane_http_api/config.h"
#include "base/test_support/captured_log.h"
#include "base/test_support/env_scope.h"
#include "base/test_support/net/certificates.h"
#include "base/test_support/temp_dir.h"

namespace corvane_http_api::config {
namespace {

using logging::Level;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The certificates of `set` after the built-in ones.
std::vector<std::string> after_builtin(const RootSet& set) {
  const auto& all = set.certificates();
  const size_t builtin = builtin_public_roots().size();
  EXPECT_GE(all.size(), builtin);
  EXPECT_TRUE(std::equal(builtin_public_roots().certificates().begin(),
                         builtin_public_roots().certificates().end(), all.begin()));
  return {all.begin() + static_cast<long>(builtin), all.end()};
}

// The subject of a DER certificate in RFC 2253 form, as the list's
// subjects.txt writes it.
std::string subject_of(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (certificate == nullptr) return "<not X.509>";
  BIO* out = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(out, X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  std::string text(data, static_cast<size_t>(size));
  BIO_free(out);
  X509_free(certificate);
  return text;
}

std::vector<std::string> builtin_subjects() {
  std::vector<std::string> subjects;
  for (const std::string& der : builtin_public_roots().certificates()) {
    subjects.push_back(subject_of(der));
  }
  return subjects;
}

TEST(BuiltinRoots, AreTheCommittedListInItsOrder) {
  const std::vector<std::string> subjects = builtin_subjects();
  ASSERT_EQ(subjects.size(), 148u);
  EXPECT_THAT(public_roots_source(),
              ::testing::MatchesRegex("ca-certificates .+ \\(Mozilla [0-9.]+\\), 148 roots"));
  EXPECT_THAT(std::vector<std::string>(subjects.begin(), subjects.begin() + 3),
              ElementsAre(StartsWith("CN=DigiCert TLS ECC P384 Root G5,"),
                          StartsWith("CN=CommScope Public Trust RSA Root-01,"),
                          StartsWith("CN=Entrust Root Certification Authority - EC1,")));
  EXPECT_THAT(subjects.back(), StartsWith("CN=CommScope Public Trust RSA Root-02,"));
  for (int n = 1; n <= 4; ++n) {
    EXPECT_THAT(subjects, Contains("CN=Amazon Root CA " + std::to_string(n) + ",O=Amazon,C=US"));
  }
  // The whole order, against the list's own record of it.
  std::vector<std::string> listed;
  std::istringstream lines(test_support::read_file(std::filesystem::path(CORVANE_SOURCE_DIR) /
                                                   "data/public_roots/subjects.txt"));
  for (std::string line; std::getline(lines, line);) listed.push_back(line);
  EXPECT_EQ(subjects, listed);
}

TEST(NativeRoots, SslCertFileReplacesThePlatformBundle) {
  test_support::TempDir temp("native_roots");
  test_support::CapturedLog log;
  auto a = test_support::make_root_ca("A");
  auto b = test_support::make_root_ca("B");
  // Every certificate of SSL_CERT_FILE is taken, usable or not.
  auto expired = test_support::make_self_signed_ca(
      "Expired", {.valid_from = -std::chrono::hours(48), .valid_until = -std::chrono::hours(1)});
  const auto file = temp / "roots.pem";
  test_support::write_pem_file(file, {a, b, a, expired});
  NativeSources sources;
  sources.ssl_cert_file = file.string();
  sources.platform_bundle = temp / "no-bundle.pem";
  EXPECT_THAT(after_builtin(load_native_root_certs(sources)),
              ElementsAre(a.der(), b.der(), a.der(), expired.der()));
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(NativeRoots, FailedLoadLeavesTheBuiltinRootsWithOneError) {
  test_support::TempDir temp("native_roots");
  test_support::CapturedLog log;
  const auto malformed = temp / "bad.pem";
  test_support::write_file(malformed, "-----BEGIN CERTIFICATE-----\nMIIB\n");
  struct Case {
    std::optional<std::string> ssl_cert_file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "Os { code: 2, message: \"No such file or directory\" }"},
      {(temp / "missing.pem").string(), "Os { code: 2, message: \"No such file or directory\" }"},
      {malformed.string(), "Custom { error: \"could not load PEM file \\\"" + malformed.string() +
                               "\\\": section end \\\"-----END CERTIFICATE-----\\\" missing\" }"},
      {std::nullopt, "Os { code: 2, message: \"No such file or directory\" }"},
  };
  for (const Case& c : cases) {
    log.clear();
    NativeSources sources;
    sources.ssl_cert_file = c.ssl_cert_file;
    sources.platform_bundle = temp / "no-bundle.pem";
    EXPECT_EQ(load_native_root_certs(sources), builtin_public_roots());
    EXPECT_THAT(
        log.messages(Level::Error, kTarget),
        ElementsAre("native certificates: failed to load native certificate store: " + c.error));
  }
}

TEST(NativeRoots, PlatformBundleGivesOnlyServerRootsValidNow) {
  test_support::TempDir temp("native_roots");
  test_support::CapturedLog log;
  using std::chrono::hours;
  auto server = test_support::make_self_signed_ca("Server", {.extended_key_usage = "serverAuth"});
  auto any_use = test_support::make_self_signed_ca("Any", {.extended_key_usage = ""});
  auto both =
      test_support::make_self_signed_ca("Both", {.extended_key_usage = "clientAuth,serverAuth"});
  auto client_only =
      test_support::make_self_signed_ca("Client", {.extended_key_usage = "clientAuth"});
  auto expired = test_support::make_self_signed_ca(
      "Expired", {.valid_from = -hours(48), .valid_until = -hours(1)});
  auto not_yet = test_support::make_self_signed_ca(
      "Later", {.valid_from = hours(1), .valid_until = hours(48)});
  const auto bundle = temp / "bundle.pem";
  test_support::write_pem_file(bundle, {server, client_only, any_use, expired, both, not_yet});
  test_support::write_file(bundle, test_support::read_file(bundle) +
                                       "-----BEGIN CERTIFICATE-----\nMIIB\n"
                                       "-----END CERTIFICATE-----\n");
  NativeSources sources;
  sources.platform_bundle = bundle;
  EXPECT_THAT(after_builtin(load_native_root_certs(sources)),
              ElementsAre(server.der(), any_use.der(), both.der()));
  // The block that is no certificate is refused by the set, with its Error.
  auto errors = log.messages(Level::Error, kTarget);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], StartsWith("native certificates: failed to add certificate: "
                                    "InvalidCertificate("));
}

TEST(NativeRoots, CurrentSourcesReadSslCertFileEvenWhenEmpty) {
  test_support::EnvScope env;
  env.set("SSL_CERT_FILE", nullptr);
  EXPECT_EQ(NativeSources::current().ssl_cert_file, std::nullopt);
  EXPECT_EQ(NativeSources::current().platform_bundle, kPlatformBundle);
  env.set("SSL_CERT_FILE", "");
  EXPECT_EQ(NativeSources::current().ssl_cert_file, std::optional<std::string>(""));
}

}  // namespace
}  // namespace corvane_http_api::config
