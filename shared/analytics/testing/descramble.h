#pragma once
// "extra_info" read back the way the receiving service reads it: Base64, then
// the exclusive-or with the scrambler key. For tests.

#include <gtest/gtest.h>

#include <string>

#include "base/text/base64.h"
#include "shared/analytics/obfuscate.h"

namespace analytics::testing {

inline std::string descramble(const std::string& text) {
  auto decoded = text::decode_base64(text);
  EXPECT_TRUE(decoded.has_value()) << text;
  std::string bytes = decoded.value_or("");
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] ^= kScramblerKey[i % kScramblerKey.size()];
  }
  return bytes;
}

}  // namespace analytics::testing
