/*
 * Builds the GPT-2 byte-level BPE encoder from two texts, encoder.json and vocab.bpe, read out of
 * an embedded ZIP archive, and hands out per-thread instances of it. gpt_encoder_from_archive
 * reads both members and checks that each is UTF-8. gpt_encoder_from_texts then parses them, using
 * a streaming JSON reader for the ids and a line parser for the merges. It derives the inverse and
 * rank tables, compiles the split pattern and finally builds the merge index from the finished
 * tables. load_gpt_encoder panics on any failure, GptEncoderOnce runs one such build per process
 * under a mutex, and each instance() call copies the shared table pointers and the cache.
 */
#include "dive/orvel/gpt_encoder.h"

#include <fmt/format.h>
#include <unicode/regex.h>

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "base/panic/panic.h"
#include "base/text/debug_quoted.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"
#include "dive/orvel/byte_alphabet.h"
#include "dive/orvel/merge_index.h"
#include "dive/orvel/zip_reader.h"
#include "embedded/bpe_vocabulary_archive.h"

namespace orvel {
namespace {

constexpr std::string_view kLogTarget = "orvel::gpt_encoder";

// Reads encoder.json straight into the map, without a document in between.
class TokenIdsReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TokenIdsReader(TokenIds& out) : out_(out) {}

  bool null() override { return refuse("null"); }
  bool boolean(bool) override { return refuse("a boolean"); }
  // nlohmann reports negative integers here and non-negative ones through number_unsigned, so both
  // paths end in add's range check.
  bool number_integer(number_integer_t value) override { return add(value, value < 0); }
  bool number_unsigned(number_unsigned_t value) override {
    // Checked before the cast: a value above the int64 range would wrap in the cast and could then
    // pass add's range test; 2147483648 already stops here.
    if (value > static_cast<number_unsigned_t>(std::numeric_limits<int32_t>::max())) {
      return out_of_range(fmt::format("{}", value));
    }
    return add(static_cast<int64_t>(value), false);
  }
  bool number_float(number_float_t, const string_t& text) override {
    return refuse(fmt::format("the floating point number {}", text));
  }
  bool string(string_t& value) override {
    return refuse(fmt::format("the string {}", text::debug_quoted(value)));
  }
  bool binary(binary_t&) override { return refuse("binary data"); }
  bool start_object(std::size_t) override {
    // depth_ counts up even on refusal, so a nested object is reported as a bad value for the
    // current key rather than as a document that is not an object.
    if (depth_++ != 0) return refuse("an object");
    return true;
  }
  bool key(string_t& value) override {
    // Kept for add and for the error messages, which quote the name whose value failed.
    key_ = std::move(value);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return refuse("an array"); }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool add(int64_t value, bool) {
    // A number at depth 0 (the whole document, such as "5") gets the "expected a JSON object"
    // message from refuse.
    if (depth_ != 1) return refuse("a number");
    if (value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max()) {
      return out_of_range(fmt::format("{}", value));
    }
    // insert_or_assign makes a repeated name keep its later id; key_ is cleared after the move
    // because a moved-from string's contents are unspecified.
    out_.insert_or_assign(std::move(key_), static_cast<int32_t>(value));
    key_.clear();
    return true;
  }
  bool refuse(const std::string& what) {
    // Depth 0 means no top-level object has begun, so the whole document is blamed; otherwise the
    // current key is named.
    error_ = depth_ == 0 ? fmt::format("expected a JSON object of token ids, found {}", what)
                         : fmt::format("invalid value for {}: {}, expected a 32-bit integer",
                                       text::debug_quoted(key_), what);
    return false;
  }
  bool out_of_range(const std::string& number) {
    error_ = fmt::format("invalid value for {}: {} is outside the signed 32-bit range",
                         text::debug_quoted(key_), number);
    return false;
  }

  TokenIds& out_;
  std::string key_;
  // 0 before the top-level object, 1 while inside it.
  int depth_ = 0;
  std::string error_;
};

// Splits at runs of Unicode white space, ignoring white space at either end.
std::vector<std::string_view> split_white_space(std::string_view line) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  size_t word_start = std::string_view::npos;
  while (pos < line.size()) {
    // `at` is the start of this code point, so a word ends just before the white space that closes
    // it.
    size_t at = pos;
    char32_t c;
    // When a lead byte's sequence would run past the end, that byte is taken alone and counts as
    // part of a word, so the decoder is never asked to read past the view.
    if (pos + text::utf8_length_from_lead(static_cast<unsigned char>(line[pos])) > line.size()) {
      c = static_cast<unsigned char>(line[pos++]);  // a cut sequence is no white space
    } else {
      c = text::decode_utf8(line, pos);
    }
    if (text::is_white_space(c)) {
      if (word_start != std::string_view::npos) {
        words.push_back(line.substr(word_start, at - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  if (word_start != std::string_view::npos) words.push_back(line.substr(word_start));
  return words;
}

std::expected<std::string, std::string> read_member(const ZipReader& archive,
                                                    std::string_view name) {
  auto text = archive.read(name);
  if (!text) return std::unexpected(text.error());
  // Each member is checked whole before parsing, so both parsers see only valid UTF-8; the error
  // names the member.
  if (!text::is_valid_utf8(*text))
    return std::unexpected(fmt::format("{}: stream did not contain valid UTF-8", name));
  return text;
}

}  // namespace

std::expected<TokenIds, std::string> parse_token_ids(std::string_view json) {
  TokenIds ids;
  // Sized for the 50,257 tokens of the shipped vocabulary; other sizes only cost rehashing.
  ids.reserve(50'257);
  TokenIdsReader reader(ids);
  // The strict flag makes anything after the one top-level value fail, such as `{"a": 1}{}`.
  bool ok = nlohmann::json::sax_parse(json, &reader, nlohmann::json::input_format_t::json, true);
  if (!ok) return std::unexpected("encoder.json: " + reader.error());
  return ids;
}

std::expected<MergeList, Error> parse_merge_list(std::string_view text) {
  MergeList merges;
  merges.reserve(50'000);
  size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    // A trailing '\n' adds no empty line, so "#v\na b\n" parses, while "#v\na b\n\n" meets an
    // empty line and fails.
    size_t end = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    // The CR of a CRLF ending is dropped, so the error for "x y z\r\n" carries "x y z".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;  // the version line, whatever it holds
      continue;
    }
    auto words = split_white_space(line);
    // An empty or blank line splits into zero words and fails like any other wrong count; parsing
    // stops at the first such line.
    if (words.size() != 2)
      return std::unexpected(Error(ErrorKind::wrong_num_words(std::string(line))));
    merges.emplace_back(std::string(words[0]), std::string(words[1]));
  }
  return merges;
}

std::expected<GptEncoder, std::string> gpt_encoder_from_texts(std::string_view encoder_json,
                                                              std::string_view merge_text) {
  auto token_ids = parse_token_ids(encoder_json);
  if (!token_ids) return std::unexpected(token_ids.error());
  auto merges = parse_merge_list(merge_text);
  // Merge errors reach the caller as Error's debug text, such as Error(WrongNumWords("three words
  // here"), ...).
  if (!merges) return std::unexpected(merges.error().debug());

  auto byte_chars = std::make_shared<ByteChars>(kByteAlphabet);
  auto char_bytes = std::make_shared<CharBytes>();
  char_bytes->reserve(256);
  // char_bytes has 256 entries only because the alphabet's characters are all distinct.
  for (int b = 0; b < 256; ++b)
    char_bytes->insert_or_assign((*byte_chars)[b], static_cast<uint8_t>(b));

  auto token_texts = std::make_shared<TokenTexts>();
  token_texts->reserve(token_ids->size());
  for (const auto& [text, id] : *token_ids)
    token_texts->insert_or_assign(static_cast<TokenId>(id), text);

  UErrorCode status = U_ZERO_ERROR;
  UParseError where{};
  std::shared_ptr<const icu::RegexPattern> pattern(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8(icu::StringPiece(kSplitPattern.data(), kSplitPattern.size())), 0,
      where, status));
  if (U_FAILURE(status) || pattern == nullptr) {
    return std::unexpected(fmt::format("the split pattern does not compile: {} at offset {}",
                                       u_errorName(status), where.offset));
  }

  auto merge_ranks = std::make_shared<MergeRanks>();
  merge_ranks->reserve(merges->size());
  // A pair's rank is its index in the list, and lower ranks merge first; a repeated pair keeps its
  // later index, so the list a b, b c, a b gives (a, b) rank 2.
  for (size_t i = 0; i < merges->size(); ++i)
    merge_ranks->insert_or_assign(std::move((*merges)[i]), i);

  GptEncoder encoder;
  encoder.token_ids = std::make_shared<const TokenIds>(std::move(*token_ids));
  encoder.token_texts = std::move(token_texts);
  encoder.split_pattern = std::move(pattern);
  encoder.byte_chars = std::move(byte_chars);
  encoder.char_bytes = std::move(char_bytes);
  encoder.merge_ranks = std::move(merge_ranks);
  // Built last from the tables already held by the encoder; token_ids is read through
  // encoder.token_ids because the local was moved from.
  encoder.merge_index = std::make_shared<const MergeIndex>(
      *encoder.token_ids, *encoder.token_texts, *encoder.merge_ranks, *encoder.byte_chars);
  return encoder;
}

std::expected<GptEncoder, std::string> gpt_encoder_from_archive(
    std::span<const unsigned char> archive) {
  auto reader = ZipReader::open(archive);
  if (!reader) return std::unexpected("the tokenizer archive cannot be opened: " + reader.error());
  std::string encoder_json;
  {
    // encoder.json is read first, so an archive lacking both members reports encoder.json.
    auto text = read_member(*reader, "encoder.json");
    if (!text) return std::unexpected(text.error());
    encoder_json = std::move(*text);
  }
  std::string merge_text;
  {
    auto text = read_member(*reader, "vocab.bpe");
    if (!text) return std::unexpected(text.error());
    merge_text = std::move(*text);
  }
  return gpt_encoder_from_texts(encoder_json, merge_text);
}

GptEncoder load_gpt_encoder() {
  auto started = std::chrono::steady_clock::now();
  auto encoder = gpt_encoder_from_archive(embedded::bpe_vocabulary_archive());
  if (!encoder) panic_support::panic("failed to build the BPE encoder: " + encoder.error());
  CV_DEBUG(kLogTarget, "BPE encoder built in {} ms",
           std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started)
               .count());
  return std::move(*encoder);
}

GptEncoder GptEncoderOnce::instance() {
  // Once kBuilt is seen with acquire, encoder_ is complete and never written again, so the copy
  // below takes no lock.
  if (state_.load(std::memory_order_acquire) != kBuilt) {
    std::lock_guard lock(mutex_);
    // Relaxed is enough under the mutex; a caller that waited here while another thread built sees
    // kBuilt and falls through to the copy.
    int state = state_.load(std::memory_order_relaxed);
    if (state == kFailed)
      panic_support::panic("the BPE encoder failed to build earlier in this process");
    if (state == kNotBuilt) {
      try {
        encoder_.emplace(build_());
      } catch (...) {
        state_.store(kFailed, std::memory_order_release);
        throw;
      }
      state_.store(kBuilt, std::memory_order_release);
    }
  }
  // The copy shares the tables and the merge index through their pointers and copies the cache, so
  // encoding through one instance touches neither encoder_ nor another instance.
  return *encoder_;
}

GptEncoder shared_gpt_encoder() {
  // Function-local static initialization runs once even under concurrent first calls; the guard is
  // never deleted, so it is not destroyed while code could still call here.
  static auto* once = new GptEncoderOnce(load_gpt_encoder);
  return once->instance();
}

}  // namespace orvel
