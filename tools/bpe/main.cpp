// bpe: looks at the engine's tokenizer from the shell.
//
//   bpe [--ordinary] [--json] < text     prints the token ids of the text
//   bpe --decode < ids                   prints the text of the ids
//
// Encoding applies the layout pre-pass (line feeds, indentation levels, blank
// runs) unless --ordinary is given, which encodes the text as plain GPT-2.
// --json prints {"ids":[...],"last_word_start":N}. Ids for --decode are
// separated by white space or commas.

#include <fmt/format.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include "dive/orvel/gpt_encoder.h"

namespace {

int usage() {
  std::fputs("usage: bpe [--ordinary] [--json] < text\n       bpe --decode < ids\n", stderr);
  return 2;
}

std::string read_stdin() {
  std::ostringstream all;
  all << std::cin.rdbuf();
  return all.str();
}

int decode(const orvel::GptEncoder& encoder, const std::string& input) {
  std::vector<orvel::TokenId> ids;
  std::string token;
  auto flush = [&]() -> bool {
    if (token.empty()) return true;
    unsigned long long value = 0;
    size_t used = 0;
    try {
      value = std::stoull(token, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used != token.size() || value > 0xFFFFFFFFull) {
      std::fprintf(stderr, "bpe: not a token id: %s\n", token.c_str());
      return false;
    }
    ids.push_back(static_cast<orvel::TokenId>(value));
    token.clear();
    return true;
  };
  for (char c : input) {
    if (c == ',' || c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '[' || c == ']') {
      if (!flush()) return 1;
    } else {
      token += c;
    }
  }
  if (!flush()) return 1;
  auto text = orvel::decode_tokens(encoder, ids);
  if (!text) {
    std::fprintf(stderr, "bpe: %s\n", text.error().display().c_str());
    return 1;
  }
  std::fwrite(text->data(), 1, text->size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool decode_mode = false, ordinary = false, json = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--decode" || arg == "-d") {
      decode_mode = true;
    } else if (arg == "--ordinary") {
      ordinary = true;
    } else if (arg == "--json") {
      json = true;
    } else {
      return usage();
    }
  }
  if (decode_mode && (ordinary || json)) return usage();

  orvel::GptEncoder encoder = orvel::shared_gpt_encoder();
  std::string input = read_stdin();
  if (decode_mode) return decode(encoder, input);

  auto encoded =
      ordinary ? orvel::gpt_encode_ordinary(encoder, input) : orvel::gpt_encode(encoder, input);
  if (!encoded) {
    std::fprintf(stderr, "bpe: %s\n", encoded.error().display().c_str());
    return 1;
  }
  if (json) {
    fmt::print("{{\"ids\":[{}],\"last_word_start\":{}}}\n", fmt::join(encoded->ids, ","),
               encoded->last_word_start);
  } else {
    fmt::print("{}\n", fmt::join(encoded->ids, " "));
  }
  return 0;
}
