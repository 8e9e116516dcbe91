#pragma once
// The byte-level BPE tokenizer of the GPT-2 vocabulary.
//
// A GptEncoder holds six read-only tables, shared by reference count between
// all instances, and a word cache of its own. Every thread that encodes takes
// its own instance from shared_gpt_encoder(); decoding only reads the shared
// tables and may run on any thread with any instance.

#include <unicode/uversion.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dive/orvel/error.h"
#include "dive/orvel/string_hash.h"
#include "dive/orvel/token_ids.h"
#include "dive/orvel/word_cache.h"

U_NAMESPACE_BEGIN
class RegexPattern;
U_NAMESPACE_END

namespace orvel {

// The pre-tokenizer pattern. Its whitespace rule is finished by the word
// splitting of gpt_encode (a run of whitespace leaves its last character to
// the next word).
inline constexpr std::string_view kSplitPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+)";

using TokenIds = std::unordered_map<std::string, int32_t, StringHash, std::equal_to<>>;
using TokenTexts = std::unordered_map<TokenId, std::string>;
using ByteChars = std::array<char32_t, 256>;
using CharBytes = std::unordered_map<char32_t, uint8_t>;
using MergeRanks = std::unordered_map<StringPair, size_t, StringPairHash, StringPairEqual>;
using MergeList = std::vector<StringPair>;

class MergeIndex;

struct GptEncoder {
  std::shared_ptr<const TokenIds> token_ids;      // token text -> id
  std::shared_ptr<const TokenTexts> token_texts;  // id -> token text
  std::shared_ptr<const icu::RegexPattern> split_pattern;
  std::shared_ptr<const ByteChars> byte_chars;    // byte value -> character
  std::shared_ptr<const CharBytes> char_bytes;    // character -> byte value
  std::shared_ptr<const MergeRanks> merge_ranks;  // (left, right) -> rank; lower merges first
  WordCache word_cache;                           // this instance's own
  // merge_ranks keyed by token ids, derived from the tables above at the
  // build and shared like them; it only speeds BPE up (merge_index.h).
  std::shared_ptr<const MergeIndex> merge_index;
};

// ---- Construction -----------------------------------------------------------

// A new instance of the process-wide encoder: the six tables shared, an empty
// cache. The first call builds the process-wide encoder from the embedded
// archive; concurrent callers wait for that build. A failed build panics, and
// so does every later call, without a second attempt.
GptEncoder shared_gpt_encoder();

// Builds an encoder from the embedded archive; panics on any failure. Only the
// process-wide once-guard calls it; tools and tests may call it directly.
GptEncoder load_gpt_encoder();

// The steps of load_gpt_encoder, each returning the debug text of its failure.
std::expected<GptEncoder, std::string> gpt_encoder_from_archive(
    std::span<const unsigned char> archive);
std::expected<GptEncoder, std::string> gpt_encoder_from_texts(std::string_view encoder_json,
                                                              std::string_view merge_text);
// encoder.json: one JSON object of token text -> signed 32-bit id; a repeated
// name keeps its later id.
std::expected<TokenIds, std::string> parse_token_ids(std::string_view json);
// vocab.bpe: the first line is dropped; every further line holds two symbols
// separated by white space. A line with another number of words fails with
// WrongNumWords carrying the line.
std::expected<MergeList, Error> parse_merge_list(std::string_view text);

// A process-wide encoder made once on first use. shared_gpt_encoder() uses one
// with load_gpt_encoder; tests make their own with other builders.
class GptEncoderOnce {
 public:
  explicit GptEncoderOnce(std::function<GptEncoder()> build) : build_(std::move(build)) {}

  // A new instance sharing the built encoder's tables, with a copy of its
  // (empty) cache. Builds on the first call; panics when the build failed.
  GptEncoder instance();

 private:
  enum State : int { kNotBuilt, kBuilt, kFailed };
  std::function<GptEncoder()> build_;
  std::mutex mutex_;
  std::atomic<int> state_{kNotBuilt};
  std::optional<GptEncoder> encoder_;
};

// ---- Encoding ---------------------------------------------------------------

struct Encoding {
  std::vector<TokenId> ids;
  // How many ids come before the first id of the last word (0 without words).
  size_t last_word_start = 0;
};

// Encodes UTF-8 text with the layout pre-pass: carriage returns are dropped,
// line feeds become 198, the indentation of each line after the first becomes
// 197 (one level deeper) or 220s (levels left), and inside a line a space or
// tab that follows whitespace is dropped. The rest is split into words and
// encoded by BPE. Fails with NoEncoding when a BPE symbol has no id, and with
// InvalidUtf8 when `text` is not UTF-8.
std::expected<Encoding, Error> gpt_encode(GptEncoder& encoder, std::string_view text);

// The second stage alone: `text` split into words and encoded by BPE, with no
// layout pre-pass. This is the plain GPT-2 encoding of the text.
std::expected<Encoding, Error> gpt_encode_ordinary(GptEncoder& encoder, std::string_view text);

// ---- Decoding ---------------------------------------------------------------

// The text of the ids in order. NoDecoding for an id outside the vocabulary,
// InvalidUtf8 when the bytes of all ids together are not UTF-8.
std::expected<std::string, Error> decode_tokens(const GptEncoder& encoder,
                                                std::span<const TokenId> ids);
std::expected<std::string, Error> decode_token(const GptEncoder& encoder, TokenId id);

}  // namespace orvel
