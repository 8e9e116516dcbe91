#pragma once
// Helpers shared by the tokenizer's tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "dive/orvel/gpt_encoder.h"

namespace orvel::test_util {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// The committed source files of several languages.
inline std::vector<std::filesystem::path> source_fixtures() {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(CORVANE_TESTDATA_DIR "/sources")) {
    files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The plain GPT-2 ids of a text (no layout pre-pass).
inline std::vector<TokenId> plain(GptEncoder& encoder, std::string_view text) {
  auto encoded = gpt_encode_ordinary(encoder, text);
  EXPECT_TRUE(encoded.has_value()) << text;
  return encoded ? encoded->ids : std::vector<TokenId>{};
}

// An encoder over a made-up vocabulary; fails the test when it does not build.
inline GptEncoder tiny_encoder(std::string_view encoder_json, std::string_view merge_text) {
  auto encoder = gpt_encoder_from_texts(encoder_json, merge_text);
  EXPECT_TRUE(encoder.has_value()) << (encoder ? "" : encoder.error());
  return encoder ? std::move(*encoder) : GptEncoder{};
}

}  // namespace orvel::test_util
