/*
 * Tests the TLS settings: RootSet's keeping of certificates, the parsing of `tls-config` entries
 * with and without a roots file, the warnings that fallbacks leave in the log, the copy made by
 * build_client_config, and what install puts on a real OpenSSL context. The fixture writes files
 * into a temporary directory and captures Warn lines of this target. It passes a one-certificate
 * set as the native roots, so a fallback to them can be told apart from a file's roots.
 */
#include "base/corvane_http_api/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "base/corvane_http_api/native_roots.h"
#include "base/test_support/captured_log.h"
#include "base/test_support/net/certificates.h"
#include "base/test_support/temp_dir.h"

namespace corvane_http_api::config {
namespace {

using logging::Level;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each add is expected to succeed, so a broken test certificate fails here rather than in a later
// comparison.
RootSet roots_of(const std::vector<test_support::Certificate>& certificates) {
  RootSet roots;
  for (const auto& c : certificates) EXPECT_TRUE(roots.add(c.der()).has_value());
  return roots;
}

class TlsConfigTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    const auto path = temp_ / name;
    test_support::write_file(path, text);
    return path.string();
  }
  // Only Warn lines logged under config's kTarget count.
  std::vector<std::string> warnings() const { return log_.messages(Level::Warn, kTarget); }

  test_support::TempDir temp_{"tls_config"};
  test_support::CapturedLog log_;
  test_support::Certificate a_ = test_support::make_root_ca("A");
  test_support::Certificate b_ = test_support::make_root_ca("B");
  // Stands in for the native set, so that a fallback to it shows.
  RootSet native_ = roots_of({a_});
};

// Order and duplicates are kept as added. A truncated DER header, an empty string, a certificate
// with an extra byte and one cut to 100 bytes are each refused with InvalidCertificate, and the
// size stays 3.
TEST(RootSet, KeepsOrderAndDuplicatesAndRefusesWhatIsNotX509) {
  auto a = test_support::make_root_ca("A");
  auto b = test_support::make_root_ca("B");
  RootSet roots;
  ASSERT_TRUE(roots.add(a.der()));
  ASSERT_TRUE(roots.add(b.der()));
  ASSERT_TRUE(roots.add(a.der()));
  EXPECT_THAT(roots.certificates(), ElementsAre(a.der(), b.der(), a.der()));
  for (std::string bad :
       {std::string("\x30\x82\x01", 3), std::string(), a.der() + "x", a.der().substr(0, 100)}) {
    auto added = roots.add(bad);
    ASSERT_FALSE(added.has_value());
    EXPECT_THAT(added.error().debug(), ::testing::StartsWith("InvalidCertificate(\""));
  }
  EXPECT_EQ(roots.size(), 3u);
}

// An entry counts only when it splits into exactly "insecure" and "true". Spaces, other letter
// case, a bare key or a third part all fail. With two entries the later wins, so "insecure=true"
// then "insecure=yes" gives false.
TEST_F(TlsConfigTest, InsecureOnlyForTheExactValueTrue) {
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"insecure=true"}, true},
      {{"insecure=True"}, false},
      {{"insecure=1"}, false},
      {{"insecure= true"}, false},
      {{"insecure=true "}, false},
      {{"insecure"}, false},
      {{"Insecure=true"}, false},
      {{"insecure=true=true"}, false},
      {{"insecure=false", "insecure=true"}, true},
      {{"insecure=true", "insecure=yes"}, false},
      {{}, false},
  };
  for (const auto& [entries, insecure] : cases) {
    EXPECT_EQ(set_tls_config(entries, native_).insecure, insecure)
        << ::testing::PrintToString(entries);
  }
  EXPECT_THAT(warnings(), IsEmpty());
}

// The file's certificates replace the native set, in file order. A path containing "=" makes the
// entry three parts, so it is skipped and the native roots stay. An empty file, or one holding
// only a key, gives an empty set with no fallback and no warning.
TEST_F(TlsConfigTest, CaCertsFileAloneBecomesTheRoots) {
  const std::string both = write("both.pem", b_.pem() + a_.pem());
  const std::string only_b = write("b.pem", b_.pem());
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    RootSet roots;
  };
  const std::vector<Case> cases = {
      {"file order, no native roots", {"ca_certs=" + both}, roots_of({b_, a_})},
      {"later entry wins", {"ca_certs=" + both, "ca_certs=" + only_b}, roots_of({b_})},
      {"no ca_certs: native", {"insecure=true"}, native_},
      {"path with '=' is skipped: native",
       {"ca_certs=" + temp_.path().string() + "/x=y.pem"},
       native_},
      {"empty file: no roots, no fallback", {"ca_certs=" + write("empty.pem", "")}, RootSet{}},
      {"only a key: no roots", {"ca_certs=" + write("key.pem", a_.key_pem())}, RootSet{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(set_tls_config(c.entries, native_).roots, c.roots) << c.name;
  }
  EXPECT_THAT(warnings(), IsEmpty());
  // insecure and ca_certs together: the file's roots are kept all the same.
  auto both_keys =
      set_tls_config(std::vector<std::string>{"insecure=true", "ca_certs=" + only_b}, native_);
  EXPECT_TRUE(both_keys.insecure);
  EXPECT_EQ(both_keys.roots, roots_of({b_}));
}

// A missing file, a directory, and a PEM whose first boundary line lost one dash each fall back to
// the native roots with exactly one warning. insecure from the same entries is still applied.
TEST_F(TlsConfigTest, UnreadableOrMalformedFileFallsBackToNativeRootsWithOneWarning) {
  const std::string missing = (temp_ / "missing.pem").string();
  std::string four_dashes = b_.pem();
  // Removes one dash from the first "-----\n", which ends the BEGIN line.
  four_dashes.erase(four_dashes.find("-----\n"), 1);
  const std::string malformed = write("four.pem", four_dashes);
  struct Case {
    std::string path;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {missing,
       "Failed to read CA certs: IOError(Os { code: 2, message: \"No such file or directory\" }). "
       "Will use system CA certs"},
      {temp_.path().string(),
       "Failed to read CA certs: IOError(Os { code: 21, message: \"Is a directory\" }). "
       "Will use system CA certs"},
      {malformed,
       "Failed to read CA certs: IOError(Custom { error: \"illegal section start: "
       "-----BEGIN CERTIFICATE----\" }). Will use system CA certs"},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty log, so ElementsAre sees only that case's warning.
    log_.clear();
    auto settings =
        set_tls_config(std::vector<std::string>{"insecure=true", "ca_certs=" + c.path}, native_);
    EXPECT_EQ(settings.roots, native_) << c.path;
    EXPECT_TRUE(settings.insecure) << c.path;
    EXPECT_THAT(warnings(), ElementsAre(c.warning));
  }
}

// A well-framed block whose body is no certificate is dropped with a warning of its own, while the
// valid certificate after it is still loaded.
TEST_F(TlsConfigTest, CertificateBlockThatIsNotX509IsSkippedWithAWarning) {
  const std::string path = write(
      "mixed.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n" + b_.pem());
  auto settings = set_tls_config(std::vector<std::string>{"ca_certs=" + path}, native_);
  EXPECT_EQ(settings.roots, roots_of({b_}));
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_THAT(warnings()[0],
              ::testing::StartsWith("Failed to add CA cert to root store: InvalidCertificate("));
}

// The settings slot is process-wide, so this test writes it directly and ends by restoring the
// default for the tests that follow.
TEST_F(TlsConfigTest, ClientConfigCopiesTheSettingsAndWarnsAtEveryInsecureBuild) {
  replace_tls_settings(TlsSettings{roots_of({b_}), false});
  auto config = build_client_config();
  EXPECT_EQ(config.roots, roots_of({b_}));
  EXPECT_TRUE(config.verifies_server());
  EXPECT_THAT(warnings(), IsEmpty());

  replace_tls_settings(TlsSettings{roots_of({a_}), true});
  auto first = build_client_config();
  auto second = build_client_config();
  EXPECT_FALSE(first.verifies_server());
  EXPECT_EQ(std::string(first.insecure_verifier->kDebugText), "InsecureCertificateVerifier");
  // Two insecure builds give two warnings, so the warning is not limited to once per process.
  EXPECT_EQ(warnings().size(), 2u);
  // A later replacement does not reach a configuration already built.
  replace_tls_settings(TlsSettings{RootSet{}, false});
  EXPECT_EQ(first.roots, roots_of({a_}));
  replace_tls_settings(TlsSettings::default_value());
}

// SSL_CTX_get_ciphers lists the TLS 1.3 suites before the 1.2 ones, each group in its configured
// order.
TEST(TlsClientConfig, PutsVersionsSuitesAndGroupsOnTheContext) {
  TlsClientConfig config;
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  ASSERT_TRUE(config.install(context).has_value());
  EXPECT_EQ(SSL_CTX_get_min_proto_version(context), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(context), TLS1_3_VERSION);
  std::vector<std::string> names;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    names.push_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
  }
  EXPECT_THAT(names, ElementsAre("TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256",
                                 "TLS_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384",
                                 "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305",
                                 "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES128-GCM-SHA256",
                                 "ECDHE-RSA-CHACHA20-POLY1305"));
  SSL_CTX_free(context);

  // An unknown group name makes install fail at the groups step.
  config.groups = "no-such-group";
  context = SSL_CTX_new(TLS_client_method());
  EXPECT_FALSE(config.install(context).has_value());
  SSL_CTX_free(context);
}

}  // namespace
}  // namespace corvane_http_api::config
