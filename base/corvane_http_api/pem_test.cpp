#include "base/corvane_http_api/pem.h"

#include <gtest/gtest.h>

namespace corvane_http_api::config {
namespace {

// "MIIB" decodes to the bytes 30 82 01 (a DER sequence head); enough for the reader.
constexpr std::string_view kBlock =
    "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

TEST(PemReader, ReadsCertificateBlocksAndSkipsTheRest) {
  struct Case {
    const char* name;
    std::string text;
    size_t certificates;
  };
  const std::vector<Case> cases = {
      {"empty file", "", 0},
      {"one block", std::string(kBlock), 1},
      {"text around blocks",
       "subject=x\n" + std::string(kBlock) + "trailer\n" + std::string(kBlock), 2},
      {"carriage returns and trailing spaces",
       "-----BEGIN CERTIFICATE-----  \r\nMI\r\nIB \r\n-----END CERTIFICATE-----\r\n", 1},
      {"private key skipped",
       "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n" + std::string(kBlock), 1},
      {"only a key", "-----BEGIN EC PRIVATE KEY-----\nMIIB\n-----END EC PRIVATE KEY-----\n", 0},
      {"no final newline", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----", 1},
  };
  for (const Case& c : cases) {
    auto read = read_pem_certificates(c.text);
    ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().message;
    EXPECT_EQ(read->size(), c.certificates) << c.name;
  }
  auto read = read_pem_certificates(kBlock);
  EXPECT_EQ((*read)[0], std::string("\x30\x82\x01", 3));
}

TEST(PemReader, MalformedBlocksFailTheWholeRead) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"four dashes", std::string(kBlock).replace(26, 1, ""),
       "illegal section start: -----BEGIN CERTIFICATE----"},
      {"six dashes", "-----BEGIN CERTIFICATE------\nMIIB\n-----END CERTIFICATE-----\n",
       "illegal section start: -----BEGIN CERTIFICATE------"},
      {"no END", std::string(kBlock) + "-----BEGIN CERTIFICATE-----\nMIIB\n",
       "section end \"-----END CERTIFICATE-----\" missing"},
      {"bad base64", "-----BEGIN CERTIFICATE-----\nMI*B\n-----END CERTIFICATE-----\n",
       "invalid base64 in section \"CERTIFICATE\""},
      {"bad padding", "-----BEGIN CERTIFICATE-----\nM===\n-----END CERTIFICATE-----\n",
       "invalid base64 in section \"CERTIFICATE\""},
      {"other END label", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END X509 CRL-----\n",
       "section end mismatch: -----END X509 CRL----- (expected -----END CERTIFICATE-----)"},
  };
  for (const Case& c : cases) {
    auto read = read_pem_certificates(c.text);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().message, c.error) << c.name;
  }
}

TEST(PemReader, DecodesPaddedBase64) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"TWFu", "Man"}, {"TWE=", "Ma"}, {"TQ==", "M"}, {"TW FuTW\nE=", "ManMa"}};
  for (const auto& [data, bytes] : cases) {
    auto read = read_pem_certificates("-----BEGIN CERTIFICATE-----\n" + data +
                                      "\n-----END CERTIFICATE-----\n");
    ASSERT_TRUE(read.has_value()) << data;
    EXPECT_EQ((*read)[0], bytes) << data;
  }
}

}  // namespace
}  // namespace corvane_http_api::config
