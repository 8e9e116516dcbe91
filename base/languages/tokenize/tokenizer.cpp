/*
 * Builds the per-language word and token patterns, runs them with ICU over UTF-8 text, and
 * summarises single words for filtering. build_tokenizer_regexes puts the identifier settings into
 * one word class, compiles the word and token patterns, and copies the keywords. is_word and
 * tokens wrap the text as a UText and make a new matcher on each call, so the compiled patterns
 * hold no search state and one tokenizer can be used from many threads at once. char_bag and
 * word_profile reduce a word to an ASCII letter and digit bitmask, its decimal value and its
 * camel-case and digit segments.
 */
#include "base/languages/tokenize/tokenizer.h"

#include <fmt/format.h>
#include <unicode/regex.h>
#include <unicode/utext.h>

#include "base/panic/panic.h"

namespace languages::tokenize {
namespace {

// The pattern is converted from UTF-8 for ICU. On failure the error carries ICU's error name and
// the parse offset.
std::expected<std::unique_ptr<icu::RegexPattern>, Error> compile(const std::string& pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError where{};
  // Only the line feed ends a line for ".": a carriage return, a vertical
  // tab or a line separator is then an ordinary single-character token.
  std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8(pattern), UREGEX_UNIX_LINES, where, status));
  if (U_FAILURE(status)) {
    return std::unexpected(
        Error{ErrorKind::Regex, fmt::format("the pattern {} is refused: {} at offset {}", pattern,
                                            u_errorName(status), where.offset)});
  }
  return compiled;
}

// A UTF-8 view for ICU whose match positions come back as byte offsets.
class Utf8Text {
 public:
  // Opens a view over the caller's bytes, which must outlive this object. Failing to open ends the
  // process.
  explicit Utf8Text(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    utext_openUTF8(&text_, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) panic_support::panic("opening text for the word patterns failed");
  }
  ~Utf8Text() { utext_close(&text_); }
  // Copying would close the same UText twice.
  Utf8Text(const Utf8Text&) = delete;
  Utf8Text& operator=(const Utf8Text&) = delete;
  UText* get() { return &text_; }

 private:
  UText text_ = UTEXT_INITIALIZER;
};

// A matcher is per search: patterns are shared, matchers hold the scratch state.
std::unique_ptr<icu::RegexMatcher> matcher_for(const icu::RegexPattern& pattern, UText* text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(pattern.matcher(status));
  if (U_FAILURE(status)) panic_support::panic("making a matcher for a word pattern failed");
  m->reset(text);
  return m;
}

}  // namespace

// Defined here because the header only forward-declares RegexPattern.
void Tokenizer::PatternDeleter::operator()(const icu::RegexPattern* p) const {
  delete p;
}

Tokenizer::Tokenizer() = default;
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

bool Tokenizer::is_word(std::string_view text) const {
  Utf8Text utext(text);
  auto m = matcher_for(*word_regex_, utext.get());
  UErrorCode status = U_ZERO_ERROR;
  // A whole-text match: "$" alone would also accept a final line feed.
  bool whole = m->matches(status);
  // An ICU error counts as "not a word".
  return U_SUCCESS(status) && whole;
}

std::vector<std::string_view> Tokenizer::tokens(std::string_view text) const {
  std::vector<std::string_view> out;
  Utf8Text utext(text);
  auto m = matcher_for(*token_regex_, utext.get());
  UErrorCode status = U_ZERO_ERROR;
  // Each find resumes where the last match ended. No alternative matches an empty string, so the
  // loop always advances. On an error it stops and returns the tokens found so far.
  while (m->find(status) && U_SUCCESS(status)) {
    auto start = static_cast<std::size_t>(m->start64(status));
    auto end = static_cast<std::size_t>(m->end64(status));
    if (U_FAILURE(status)) break;
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

std::expected<Tokenizer, Error> build_tokenizer_regexes(const config::LanguageConfig& config) {
  const std::string& add = config.add_identifier_chars;
  const std::string& remove = config.remove_identifier_chars;
  // The double negation keeps word characters minus Han and minus the removed ones. With add "-"
  // and nothing removed, the word becomes "(?:[^\W\p{Han}]|[-])+".
  std::string word_class = "[^\\W\\p{Han}" + remove + "]";
  std::string word = add.empty() ? word_class + "+" : "(?:" + word_class + "|[" + add + "])+";

  Tokenizer t;
  t.word_pattern_ = "^" + word + "$";
  // The word comes first so identifier characters group into one token. "\n" is listed because "."
  // skips the line feed in UNIX_LINES mode.
  t.token_pattern_ = word + "|[ \\t\\r]+|.|\\n";
  auto word_regex = compile(t.word_pattern_);
  if (!word_regex) return std::unexpected(word_regex.error());
  auto token_regex = compile(t.token_pattern_);
  if (!token_regex) return std::unexpected(token_regex.error());
  // The patterns move into the custom-deleter pointers only after both have compiled, so a failure
  // returns an error without a partly filled tokenizer.
  t.word_regex_.reset(word_regex->release());
  t.token_regex_.reset(token_regex->release());
  t.keywords_.insert(config.keywords.begin(), config.keywords.end());
  return t;
}

const std::shared_ptr<const Tokenizer>& default_tokenizer() {
  // Built once and never destroyed: threads may tokenize while the process
  // ends. A failure stays a failure for every later caller.
  static const auto* slot = [] {
    auto built = build_tokenizer_regexes(config::LanguageConfig{});
    using Slot = std::expected<std::shared_ptr<const Tokenizer>, Error>;
    if (!built) return new Slot(std::unexpected(built.error()));
    return new Slot(std::make_shared<const Tokenizer>(std::move(*built)));
  }();
  if (!*slot) panic_support::panic("the default tokenizer: " + slot->error().message);
  // The slot is never freed, so the returned reference stays valid for the life of the process.
  return **slot;
}

const std::array<std::uint8_t, 256>& char_bag_table() {
  static const auto table = [] {
    std::array<std::uint8_t, 256> t;
    // 255 marks bytes without a bit. Upper-case letters keep 255 here; char_bag lowers them before
    // indexing.
    t.fill(255);
    for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<std::uint8_t>(c - 'a');
    for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::uint8_t>(26 + c - '0');
    return t;
  }();
  return table;
}

// "Ab9" sets bits 0, 1 and 35, giving 0x800000003. Bytes at or above 0x80 are skipped, so
// non-ASCII letters add nothing.
std::uint64_t char_bag(std::string_view text) {
  const auto& table = char_bag_table();
  std::uint64_t bag = 0;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if (table[c] != 255) bag |= std::uint64_t{1} << table[c];
  }
  return bag;
}

namespace {

bool is_upper(unsigned char c) {
  return c >= 'A' && c <= 'Z';
}
bool is_lower(unsigned char c) {
  return c >= 'a' && c <= 'z';
}
bool is_letter(unsigned char c) {
  return is_upper(c) || is_lower(c);
}
bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

// An optional "+" and then only digits; "" and "+" alone give none.
std::optional<std::uint64_t> decimal_value(std::string_view word) {
  if (!word.empty() && word[0] == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : word) {
    auto c = static_cast<unsigned char>(ch);
    if (!is_digit(c)) return std::nullopt;
    std::uint64_t digit = c - '0';
    // This refuses any value*10+digit that would pass UINT64_MAX: "18446744073709551615" fits,
    // while "...616" fails because 1844674407370955161 exceeds (UINT64_MAX-6)/10.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

// "parseHTTPResponse2x" gives the segments parse, HTTP, Response, 2 and x: count 5, first {0,5},
// last {18,19}. A new letter segment starts after a lower-case letter before a capital, or at the
// last capital of a run when a lower-case letter follows.
WordProfile word_profile(std::string_view word, bool is_keyword) {
  WordProfile p;
  p.char_bag = char_bag(word);
  p.is_keyword = is_keyword;
  p.number = decimal_value(word);

  // Segments only ever hold ASCII letters and digits, and UTF-8 never puts
  // an ASCII byte inside a longer character, so reading bytes gives the same
  // segments as reading characters, with byte offsets for free.
  bool open = false;
  ByteRange current;
  auto close = [&] {
    if (!open) return;
    // Only the first closed segment sets first_segment; every close moves last_segment.
    if (p.segment_count == 0) p.first_segment = current;
    p.last_segment = current;
    ++p.segment_count;
    open = false;
  };
  const std::size_t n = word.size();
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(word[i]); };
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = at(i);
    if (is_digit(c)) {
      // Each digit is a one-byte segment of its own, so "a12" has three segments.
      close();
      current = {i, i + 1};
      open = true;
      close();
    } else if (is_letter(c)) {
      // open is false after a digit or separator, so the next letter always starts a new segment.
      bool starts = !open || i == 0 || !is_letter(at(i - 1)) ||
                    (is_lower(at(i - 1)) && is_upper(c)) ||
                    (is_upper(at(i - 1)) && is_upper(c) && i + 1 < n && is_lower(at(i + 1)));
      if (starts) {
        close();
        current = {i, i + 1};
        open = true;
      } else {
        current.end = i + 1;
      }
    } else {
      // Any other byte, including each byte of a non-ASCII character, ends the open segment.
      close();
    }
  }
  close();
  return p;
}

}  // namespace languages::tokenize
