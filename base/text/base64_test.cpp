/*
 * Checks decodes with and without padding and of "+" and "/", and refusals of unpadded,
 * URL-alphabet, misplaced-padding, leftover-bit and space-containing input.
 */
#include "base/text/base64.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64, StandardAlphabetWithPaddingOnly) {
  EXPECT_EQ(text::decode_base64("").value(), "");
  EXPECT_EQ(text::decode_base64("Zm9vYmFy").value(), "foobar");
  EXPECT_EQ(text::decode_base64("Zm9vYg==").value(), "foob");
  // "+/+/" packs 62, 63, 62, 63 into 0xfbffbf.
  EXPECT_EQ(text::decode_base64("+/+/").value(), "\xfb\xff\xbf");
  for (std::string bad : {"Zm9vYg", "Zm9v-_==", "Zm=vYg==", "Zm9vYh==", "Zm9v YmFy"}) {
    EXPECT_FALSE(text::decode_base64(bad)) << bad;
  }
}

}  // namespace
