#pragma once
// Cutting code text into words by a language's rules, and summarising one
// word for the fuzzy filter.
//
// A Tokenizer holds two compiled patterns and the language's keywords. The
// word class is ICU's \w (letters, marks, decimal digits, connector
// punctuation, the joiner controls) without Han characters, widened or
// narrowed by the language's identifier settings. Tokenizers are immutable
// and shared between threads.

#include <unicode/uversion.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/config/language_config.h"
#include "base/languages/error.h"

U_NAMESPACE_BEGIN
class RegexPattern;
U_NAMESPACE_END

namespace languages::tokenize {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using KeywordSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

class Tokenizer {
 public:
  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // True when the whole text is one word (and nothing else, not even a line end).
  bool is_word(std::string_view text) const;

  // Cuts the text into tokens, each match starting where the last one ended:
  // a word, a run of spaces, tabs and carriage returns, any other single
  // character, a line feed. Every character falls into exactly one token.
  // Views into `text`, which must be UTF-8.
  std::vector<std::string_view> tokens(std::string_view text) const;

  bool is_keyword(std::string_view token) const { return keywords_.contains(token); }
  const KeywordSet& keywords() const { return keywords_; }

  // The pattern texts, as compiled.
  const std::string& word_pattern() const { return word_pattern_; }
  const std::string& token_pattern() const { return token_pattern_; }

 private:
  friend std::expected<Tokenizer, Error> build_tokenizer_regexes(const config::LanguageConfig&);
  Tokenizer();

  struct PatternDeleter {
    void operator()(const icu::RegexPattern* p) const;
  };
  std::unique_ptr<const icu::RegexPattern, PatternDeleter> word_regex_;
  std::unique_ptr<const icu::RegexPattern, PatternDeleter> token_regex_;
  KeywordSet keywords_;
  std::string word_pattern_;
  std::string token_pattern_;
};

// Builds the patterns from the configuration's identifier settings (inserted
// into the character classes as they stand) and copies its keywords.
std::expected<Tokenizer, Error> build_tokenizer_regexes(const config::LanguageConfig& config);

// The process-wide tokenizer of languages without settings of their own: the
// plain word class and no keywords. Built by the first caller.
const std::shared_ptr<const Tokenizer>& default_tokenizer();

struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

struct WordProfile {
  // The word read as an unsigned decimal ("+" allowed, no "-"), when it is one.
  std::optional<std::uint64_t> number;
  std::uint64_t char_bag = 0;
  ByteRange first_segment;
  ByteRange last_segment;
  std::uint32_t segment_count = 0;
  bool is_keyword = false;

  bool operator==(const WordProfile&) const = default;
};

// Bit numbers of the ASCII letters (either case: 0 to 25) and digits (26 to
// 35), 255 for every other byte.
const std::array<std::uint8_t, 256>& char_bag_table();

// The set of ASCII letters and digits in the text; other characters add nothing.
std::uint64_t char_bag(std::string_view text);

// Character bag, camel-case and digit segments, and number value of one word.
// Allocates nothing; accepts any text.
WordProfile word_profile(std::string_view word, bool is_keyword);

}  // namespace languages::tokenize
