/*
 * Table-driven tests for the JSON and MessagePack decoders. Each case has an input and either
 * nullptr, meaning it must decode to kExpected, or the exact error text it must give. The JSON
 * cases cover the map and array forms, extra and miscased keys, missing, repeated, null, short and
 * long records, and trailing text, with line and column positions. The MessagePack cases, built
 * with Pack, cover keys by name and by integer position, extra positions and truncated input.
 */
#include "shared/models_api/download_information.h"

#include <gtest/gtest.h>

#include "base/msgpack_read/testing/pack.h"

namespace models_api {
namespace {

using msgpack_read::testing::Pack;

// Every successful case must equal this value. Its fields are in declaration order: address,
// algorithm, then details with key before IV.
const DownloadInformation kExpected{
    "https://store.example/models/m.corvanemodel",
    "aes-256-cbc",
    {"a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2U=", "aXZpdml2aXZpdml2aXZpdg=="}};

TEST(DownloadInformation, JsonFixturesDecodeOrFailWithTheirTexts) {
  const std::string url = R"("https://store.example/models/m.corvanemodel")";
  const std::string key = R"("a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2U=")";
  const std::string iv = R"("aXZpdml2aXZpdml2aXZpdg==")";
  // ivBase64 comes before keyBase64 here, so the map form is matched by name, not by order.
  const std::string details = R"({"ivBase64": )" + iv + R"(, "keyBase64": )" + key + "}";
  struct Case {
    std::string text;
    const char* error;
  };
  // Columns count from 1. In the missing-ivBase64 case, "[" (1) + the quoted address (45) + the
  // text before the key (21) + the quoted key (46) = 113 characters. The error is at 114, the
  // closing brace, so a missing field is reported where the record ends.
  const Case cases[] = {
      {R"({"encryptionAlgorithm": "aes-256-cbc", "extra": [{"a": null}], "modelFileDownloadUrl": )" +
           url + R"(, "encryptionDetails": )" + details + "}\n",
       nullptr},
      {"[" + url + R"(, "aes-256-cbc", [)" + key + ", " + iv + "]]", nullptr},
      {"[" + url + R"(, "aes-256-cbc", )" + details + "]", nullptr},
      {R"({"modelfiledownloadurl": )" + url +
           R"(, "encryptionAlgorithm": "x", "encryptionDetails": )" + details + "}",
       "missing field `modelFileDownloadUrl` at line 1 column 223"},
      {R"({"modelFileDownloadUrl": )" + url + R"(, "encryptionDetails": )" + details + "}",
       "missing field `encryptionAlgorithm` at line 1 column 195"},
      {R"({"modelFileDownloadUrl": )" + url + R"(, "encryptionAlgorithm": "x"})",
       "missing field `encryptionDetails` at line 1 column 99"},
      {"[" + url + R"(, "x", {"keyBase64": )" + key + R"(, "keyBase64": )" + key + "}]",
       "duplicate field `keyBase64` at line 1 column 126"},
      {"[" + url + R"(, "x", {"keyBase64": )" + key + "}]",
       "missing field `ivBase64` at line 1 column 114"},
      {"[" + url + R"(, "x", null])",
       "invalid type: null, expected struct Aes256EncryptionDetails at line 1 column 57"},
      {"[" + url + R"(, "x"])",
       "invalid length 2, expected struct DownloadInformation with 3 elements at line 1 column 52"},
      {"[" + url + R"(, "x", [)" + key + "]]",
       "invalid length 1, expected struct Aes256EncryptionDetails with 2 elements at line 1 column "
       "101"},
      // Too many values: the reader stops at the comma where the bracket belongs.
      {"[" + url + R"(, "x", [)" + key + ", " + iv + "], 4]",
       "trailing characters at line 1 column 130"},
      {"[" + url + R"(, "x", [)" + key + ", " + iv + ", " + iv + "]]",
       "trailing characters at line 1 column 129"},
      {"[" + url + R"(, 1, [)" + key + ", " + iv + "]]",
       "invalid type: integer `1`, expected a string at line 1 column 49"},
      {R"("url")",
       "invalid type: string \"url\", expected struct DownloadInformation at line 1 column 5"},
      {"[" + url + R"(, "x", )" + details + "] x", "trailing characters at line 1 column 157"},
  };
  // ASSERT stops the whole test at the first case that fails, so later cases are not run.
  for (const Case& c : cases) {
    auto info = deserialize_download_information_json(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(info.has_value()) << c.text << ": " << info.error().text();
      EXPECT_EQ(*info, kExpected) << c.text;
    } else {
      ASSERT_FALSE(info.has_value()) << c.text;
      EXPECT_EQ(info.error().text(), c.error) << c.text;
    }
  }
  // The nested record on its own, from text and from body bytes.
  EXPECT_EQ(*deserialize_aes256_encryption_details_from_str(details), kExpected.encryption_details);
  // A nested record alone, in array form, with a trailing space, which the reader accepts.
  const std::string body = "[" + key + ", " + iv + "] ";
  auto from_body = deserialize_aes256_encryption_details_json_body(
      {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
  ASSERT_TRUE(from_body.has_value());
  EXPECT_EQ(*from_body, kExpected.encryption_details);
}

TEST(DownloadInformation, MsgpackFixturesDecodeOrFailWithTheirTexts) {
  const DownloadInformation& e = kExpected;
  // Each call builds a fresh Pack, so the same details can be embedded by raw in several cases.
  auto details_map = [&] {
    return Pack()
        .map(2)
        .str("keyBase64")
        .str(e.encryption_details.key_base64)
        .str("ivBase64")
        .str(e.encryption_details.iv_base64);
  };
  auto details_array = [&] {
    return Pack().array(2).str(e.encryption_details.key_base64).str(e.encryption_details.iv_base64);
  };
  struct Case {
    const char* name;
    Pack bytes;
    const char* error;
  };
  // In the "map by position" case, integer keys select fields by their position. In "position
  // beyond the fields skipped", key 2 of a two-field record is ignored like an unknown name.
  // "array of four" shows that too many elements give a different text from too few. In "key
  // twice", the name and position 0 both denote keyBase64. A key spelled with a different case
  // counts as unknown, so the field is reported missing. A negative key is not a field identifier.
  // An array that announces three elements but holds one runs out of bytes.
  const Case cases[] = {
      {"map by name, extra key",
       Pack()
           .map(4)
           .str("encryptionDetails")
           .raw(details_map())
           .str("other")
           .array(1)
           .map(0)
           .str("modelFileDownloadUrl")
           .str(e.model_file_download_url)
           .str("encryptionAlgorithm")
           .str(e.encryption_algorithm),
       nullptr},
      {"map by position",
       Pack()
           .map(3, 16)
           .uint(0)
           .str(e.model_file_download_url)
           .uint(1, 32)
           .str(e.encryption_algorithm)
           .uint(2, 64)
           .raw(details_array()),
       nullptr},
      {"array holding a map",
       Pack()
           .array(3)
           .str(e.model_file_download_url)
           .str(e.encryption_algorithm)
           .raw(details_map()),
       nullptr},
      {"position beyond the fields skipped",
       Pack()
           .array(3)
           .str(e.model_file_download_url)
           .str(e.encryption_algorithm)
           .raw(Pack()
                    .map(3)
                    .uint(2)
                    .str("x")
                    .uint(0)
                    .str(e.encryption_details.key_base64)
                    .uint(1)
                    .str(e.encryption_details.iv_base64)),
       nullptr},
      {"array of four",
       Pack()
           .array(4)
           .str(e.model_file_download_url)
           .str(e.encryption_algorithm)
           .raw(details_map())
           .nil(),
       "array had incorrect length, expected 3"},
      {"details array of three",
       Pack().array(3).str("u").str("a").array(3).str("k").str("i").str("x"),
       "array had incorrect length, expected 2"},
      {"array of two", Pack().array(2).str("u").str("a"),
       "invalid length 2, expected struct DownloadInformation with 3 elements"},
      {"key twice",
       Pack().array(3).str("u").str("a").map(2).str("keyBase64").str("k").uint(0).str("k"),
       "duplicate field `keyBase64`"},
      {"missing iv", Pack().array(3).str("u").str("a").map(1).str("keyBase64").str("k"),
       "missing field `ivBase64`"},
      {"missing url", Pack().map(1).str("modelFileDownloadURL").str("u"),
       "missing field `modelFileDownloadUrl`"},
      {"details nil", Pack().array(3).str("u").str("a").nil(),
       "invalid type: nil, expected struct Aes256EncryptionDetails"},
      {"negative key", Pack().map(1).sint(-1, 0).str("u"),
       "invalid type: integer `-1`, expected field identifier"},
      {"url as boolean", Pack().array(3).boolean(false).str("a").raw(details_map()),
       "invalid type: boolean `false`, expected a string"},
      {"record as integer", Pack().uint(200),
       "invalid type: integer `200`, expected struct DownloadInformation"},
      {"cut short", Pack().array(3).str("u"), "insufficient bytes"},
  };
  // Errors are compared by description(), which carries no position, unlike the JSON text().
  for (const Case& c : cases) {
    auto info = deserialize_download_information_msgpack(c.bytes.bytes());
    if (c.error == nullptr) {
      ASSERT_TRUE(info.has_value()) << c.name << ": " << info.error().description();
      EXPECT_EQ(*info, kExpected) << c.name;
    } else {
      ASSERT_FALSE(info.has_value()) << c.name;
      EXPECT_EQ(info.error().description(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace models_api
