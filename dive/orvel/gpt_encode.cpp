#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>

#include "base/text/utf8.h"
#include "base/text/white_space.h"
#include "dive/orvel/bpe_merge.h"
#include "dive/orvel/gpt_encoder.h"

namespace orvel {
namespace {

// The second stage: words of text pieces, their BPE and the word cache. One
// per call; it keeps the pattern matcher and the scratch buffers.
class WordEncoder {
 public:
  WordEncoder(GptEncoder& encoder, Encoding& out)
      : encoder_(encoder),
        out_(out),
        merger_(*encoder.token_ids, *encoder.merge_ranks, *encoder.merge_index,
                *encoder.byte_chars) {}

  std::expected<void, Error> encode_piece(std::string_view piece) {
    UErrorCode status = U_ZERO_ERROR;
    if (!matcher_) {
      matcher_.reset(encoder_.split_pattern->matcher(status));
      if (U_FAILURE(status)) return std::unexpected(Error(ErrorKind::msg(u_errorName(status))));
    }
    UText text = UTEXT_INITIALIZER;
    utext_openUTF8(&text, piece.data(), static_cast<int64_t>(piece.size()), &status);
    matcher_->reset(&text);
    size_t pos = 0;
    while (pos < piece.size() && U_SUCCESS(status)) {
      size_t end = match_end(piece, pos, status);
      end = word_end(piece, pos, end);
      out_.last_word_start = out_.ids.size();
      auto word = piece.substr(pos, end - pos);
      if (!encoder_.word_cache.append_to(word, out_.ids)) {
        if (auto done = encode_word(word); !done) {
          utext_close(&text);
          return done;
        }
      }
      pos = end;
    }
    utext_close(&text);
    if (U_FAILURE(status)) return std::unexpected(Error(ErrorKind::msg(u_errorName(status))));
    return {};
  }

 private:
  // Where the pattern's match at `pos` ends. The engine sees a window of the
  // text only: its backtracking stack grows with the length of a match, and
  // a long run of white space would overflow it. Each alternative is decided
  // by the first few characters and ends in a greedy run of one class (white
  // space, letters, numbers or other), so a match that fills the window is
  // that run cut short, and it is continued past the window by class.
  size_t match_end(std::string_view piece, size_t pos, UErrorCode& status) {
    constexpr size_t kWindow = 1024;
    size_t limit = std::min(piece.size(), pos + kWindow);
    while (limit < piece.size() && (static_cast<unsigned char>(piece[limit]) & 0xC0) == 0x80)
      --limit;
    matcher_->region(static_cast<int64_t>(pos), static_cast<int64_t>(limit), status);
    if (!matcher_->lookingAt(status) || U_FAILURE(status)) {
      // Every character is matched by some alternative; should the engine
      // fail, the character alone becomes a word and nothing is lost.
      status = U_ZERO_ERROR;
      return pos + text::utf8_length_from_lead(static_cast<unsigned char>(piece[pos]));
    }
    auto end = static_cast<size_t>(matcher_->end64(status));
    if (end < limit || limit == piece.size()) return end;
    size_t last = end;
    while ((static_cast<unsigned char>(piece[last - 1]) & 0xC0) == 0x80) --last;
    --last;
    size_t at = last;
    const CharClass run = char_class(text::decode_utf8(piece, at));
    while (end < piece.size()) {
      size_t next = end;
      if (char_class(text::decode_utf8(piece, next)) != run) break;
      end = next;
    }
    return end;
  }

  enum class CharClass { kWhiteSpace, kLetter, kNumber, kOther };
  static CharClass char_class(char32_t c) {
    if (text::is_white_space(c)) return CharClass::kWhiteSpace;
    uint32_t mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    if (mask & U_GC_L_MASK) return CharClass::kLetter;
    if (mask & U_GC_N_MASK) return CharClass::kNumber;
    return CharClass::kOther;
  }

  // A match of whitespace only that stops before the end of the text and
  // holds two or more characters gives up its last character, so that a
  // space stays with the word after it.
  static size_t word_end(std::string_view piece, size_t start, size_t end) {
    if (end >= piece.size()) return end;
    size_t pos = start;
    size_t count = 0;
    size_t last = start;
    while (pos < end) {
      last = pos;
      if (!text::is_white_space(text::decode_utf8(piece, pos))) return end;
      ++count;
    }
    return count >= 2 ? last : end;
  }

  std::expected<void, Error> encode_word(std::string_view word) {
    if (word.size() > WordCache::kMaxWordBytes) {
      // Never cached: the ids go straight to the result, without a copy.
      if (!merger_.merge(word, out_.ids)) {
        return std::unexpected(Error(ErrorKind::Variant::NoEncoding));
      }
      return {};
    }
    word_ids_.clear();
    if (!merger_.merge(word, word_ids_)) {
      return std::unexpected(Error(ErrorKind::Variant::NoEncoding));
    }
    encoder_.word_cache.insert(word, word_ids_);
    out_.ids.insert(out_.ids.end(), word_ids_.begin(), word_ids_.end());
    return {};
  }

  GptEncoder& encoder_;
  Encoding& out_;
  std::unique_ptr<icu::RegexMatcher> matcher_;
  std::vector<TokenId> word_ids_;
  BpeMerger merger_;
};

// The layout pre-pass: reads the text once and hands text pieces and literal
// ids, in order, to the word encoder.
class PrePass {
 public:
  // Literal ids are appended to `ids`, the output that the word encoder fills too.
  PrePass(WordEncoder& words, std::vector<TokenId>& ids) : words_(words), ids_(ids) {}

  std::expected<void, Error> run(std::string_view text) {
    text_ = text;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t at = pos;
      char32_t c = text::decode_utf8(text, pos);
      if (c == U'\r') continue;  // not even the previous character
      bool indentation = c == U' ' || c == U'\t';
      if (line_start_) {
        if (c == U'\t') {
          offset_ += 4;
        } else if (c == U' ') {
          offset_ += 1;
        } else if (c == U'\n') {
          if (auto done = push_token_piece(kNewlineId); !done) return done;
          offset_ = 0;
        } else {
          if (auto done = level_step(offset_); !done) return done;
          append_pending(text, at, pos);
          line_start_ = false;
        }
      } else if (c == U'\n') {
        if (auto done = push_token_piece(kNewlineId); !done) return done;
        offset_ = 0;
        line_start_ = true;
      } else if (!indentation || !previous_white_) {
        append_pending(text, at, pos);
      }
      previous_white_ = text::is_white_space(c);
    }
    if (line_start_) {
      if (auto done = level_step(offset_); !done) return done;
    }
    return flush_pending();
  }

 private:
  // Adds the characters text[at, end) to the pending text.
  void append_pending(std::string_view text, std::size_t at, std::size_t end) {
    if (pending_end_ == pending_begin_) {
      pending_begin_ = at;
      pending_end_ = at;
    }
    if (!pending_copied_ && at != pending_end_) {
      pending_.assign(text.substr(pending_begin_, pending_end_ - pending_begin_));
      pending_copied_ = true;
    }
    if (pending_copied_) pending_.append(text.substr(at, end - at));
    // Only its emptiness counts once copied.
    pending_end_ += end - at;
  }

  std::expected<void, Error> push_token_piece(TokenId id) {
    if (auto done = flush_pending(); !done) return done;
    ids_.push_back(id);
    return {};
  }

  std::expected<void, Error> flush_pending() {
    if (pending_end_ == pending_begin_) return {};
    auto done = words_.encode_piece(
        pending_copied_ ? std::string_view(pending_)
                        : text_.substr(pending_begin_, pending_end_ - pending_begin_));
    pending_.clear();
    pending_copied_ = false;
    pending_begin_ = pending_end_ = 0;
    return done;
  }

  std::expected<void, Error> level_step(uint32_t offset) {
    while (indent_stack_.back() > offset) {
      if (auto done = push_token_piece(kDedentId); !done) return done;
      indent_stack_.pop_back();
    }
    if (indent_stack_.back() < offset) {
      if (auto done = push_token_piece(kIndentId); !done) return done;
      indent_stack_.push_back(offset);
    }
    return {};
  }

  WordEncoder& words_;
  std::vector<TokenId>& ids_;
  std::vector<uint32_t> indent_stack_{0};
  uint32_t offset_ = 0;
  bool line_start_ = false;
  // No previous character at the start: a first tab or space is kept.
  bool previous_white_ = false;
  // The pending text is a span of the text while its characters follow one
  // another there (one long word is not copied); it is copied once a
  // dropped character breaks the span.
  std::string_view text_;
  std::size_t pending_begin_ = 0;
  std::size_t pending_end_ = 0;  // equal to pending_begin_: no pending text
  bool pending_copied_ = false;
  std::string pending_;
};

}  // namespace

std::expected<Encoding, Error> gpt_encode(GptEncoder& encoder, std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::unexpected(Error(ErrorKind::Variant::InvalidUtf8));
  Encoding out;
  WordEncoder words(encoder, out);
  PrePass pre_pass(words, out.ids);
  if (auto done = pre_pass.run(text); !done) return std::unexpected(std::move(done.error()));
  return out;
}

std::expected<Encoding, Error> gpt_encode_ordinary(GptEncoder& encoder, std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::unexpected(Error(ErrorKind::Variant::InvalidUtf8));
  Encoding out;
  WordEncoder words(encoder, out);
  if (!text.empty()) {
    if (auto done = words.encode_piece(text); !done)
      return std::unexpected(std::move(done.error()));
  }
  return out;
}

}  // namespace orvel
