#include "base/corvane_http_api/config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/test_support/temp_dir.h"

namespace corvane_http_api::config {
namespace {

TEST(TlsConfig, KeepsEntriesWithExactlyOneEqualsSignAndTheLastOfAKey) {
  std::vector<std::string> entries = {"insecure=false", "insecure=true", "a=b=c", "noequals"};
  EXPECT_TRUE(set_tls_config(entries).insecure);
  entries = {"insecure=true", "insecure=TRUE"};
  EXPECT_FALSE(set_tls_config(entries).insecure);
  EXPECT_EQ(set_tls_config({}), TlsSettings{});
}

TEST(TlsConfig, CaCertsFileBecomesTheRootsOrIsIgnoredWhenUnreadable) {
  test_support::TempDir temp("tls_roots");
  const auto path = temp / "roots.pem";
  test_support::write_file(path, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  std::vector<std::string> entries = {"ca_certs=" + path.string()};
  auto settings = set_tls_config(entries);
  ASSERT_TRUE(settings.roots_pem.has_value());
  EXPECT_NE(settings.roots_pem->find("BEGIN CERTIFICATE"), std::string::npos);
  std::filesystem::remove(path);
  EXPECT_FALSE(set_tls_config(entries).roots_pem.has_value());
}

TEST(TlsConfig, ReplacementReachesLaterReaders) {
  TlsSettings settings;
  settings.insecure = true;
  replace_tls_settings(settings);
  EXPECT_EQ(current_tls_settings(), settings);
}

}  // namespace
}  // namespace corvane_http_api::config
