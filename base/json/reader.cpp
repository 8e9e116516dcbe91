/*
 * Reads JSON text by recursive descent into a Value and, when given a Document, also records where
 * each value stood and where each line begins. value() dispatches on the first character to
 * object, array, string, literal or number, and each of these advances pos_ past what it reads;
 * run() then demands that only blanks remain. The first problem stops the parse: fail() words it
 * in the chosen Wording, stores it in error_ and returns false, which every caller passes straight
 * up. parse() reads without a document; parse_document() records spans unless the text's size or
 * the duplicate-key mode rules that out.
 */
#include "base/json/reader.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json/texts.h"
#include "base/text/utf8.h"

namespace json {
namespace {

// What can be wrong with a text; the words for each are in description().
enum class Problem {
  EofValue,
  EofObject,
  EofList,
  EofString,
  TrailingCharacters,
  ObjectTrailingComma,
  ListTrailingComma,
  KeyNotString,
  ExpectedColon,
  ExpectedCommaOrBrace,
  ExpectedCommaOrBracket,
  ExpectedValue,
  UnknownWord,
  RecursionLimit,
  ControlCharacter,
  InvalidUtf8,
  InvalidEscape,
  InvalidHexDigit,
  LoneHighSurrogate,
  LoneLowSurrogate,
  NumberWithoutDigits,
  NumberWithoutFraction,
  NumberWithoutExponent,
  NumberOutOfRange,
  DuplicateKey,
};

// Only the four end-of-text problems are Eof; a repeated key is Data because the text itself is
// well-formed, so Error::report() words it without "parse error".
ErrorCategory category_of(Problem problem) {
  switch (problem) {
    case Problem::EofValue:
    case Problem::EofObject:
    case Problem::EofList:
    case Problem::EofString: return ErrorCategory::Eof;
    case Problem::DuplicateKey: return ErrorCategory::Data;
    default: return ErrorCategory::Syntax;
  }
}

// The particulars that a plain description names.
struct Detail {
  // What stands where reading stopped ("a string", "the character 'x'").
  std::string found;
  // The container the text ends in, or the whole value.
  std::string_view container;
  // The repeated key, named by the DuplicateKey wording.
  std::string_view key;
  // True when no container is open, so an empty or blank-only text is told apart from one that
  // ends after a comma or colon.
  bool at_top = false;
};

// Standard texts are fixed strings; plain ones are built from the Detail, whose found and
// container fail() fills when left empty. Several problems share one standard text: all three
// number-shape problems read "invalid number".
std::string description(Problem problem, Wording wording, const Detail& d) {
  const bool plain = wording == Wording::Plain;
  switch (problem) {
    case Problem::EofValue:
      if (!plain) return "EOF while parsing a value";
      return d.at_top ? "the text holds no JSON value" : "the text ends where a value belongs";
    case Problem::EofObject:
      if (!plain) return "EOF while parsing an object";
      return fmt::format("the text ends inside {}", d.container);
    case Problem::EofList:
      if (!plain) return "EOF while parsing a list";
      return fmt::format("the text ends inside {}", d.container);
    case Problem::EofString:
      return plain ? "a string that is never closed" : "EOF while parsing a string";
    case Problem::TrailingCharacters:
      return plain ? fmt::format("characters after {}", d.container) : "trailing characters";
    case Problem::ObjectTrailingComma:
      return plain ? "a comma before the closing brace" : "trailing comma";
    case Problem::ListTrailingComma:
      return plain ? "a comma before the closing bracket" : "trailing comma";
    case Problem::KeyNotString:
      return plain ? fmt::format("expected a key, found {}", d.found) : "key must be a string";
    case Problem::ExpectedColon:
      return plain ? fmt::format("expected a colon, found {}", d.found) : "expected `:`";
    case Problem::ExpectedCommaOrBrace:
      return plain ? fmt::format("expected a comma or a closing brace, found {}", d.found)
                   : "expected `,` or `}`";
    case Problem::ExpectedCommaOrBracket:
      return plain ? fmt::format("expected a comma or a closing bracket, found {}", d.found)
                   : "expected `,` or `]`";
    case Problem::ExpectedValue:
      return plain ? fmt::format("expected a value, found {}", d.found) : "expected value";
    case Problem::UnknownWord:
      return plain ? "an unknown word where a value belongs" : "expected ident";
    case Problem::RecursionLimit:
      return plain ? "values nested too deeply" : "recursion limit exceeded";
    case Problem::ControlCharacter:
      return plain ? "a control character inside a string"
                   : "control character (\\u0000-\\u001F) found while parsing a string";
    case Problem::InvalidUtf8:
      return plain ? "a string that is not valid UTF-8" : "invalid unicode code point";
    case Problem::InvalidEscape: return plain ? "an unknown escape in a string" : "invalid escape";
    case Problem::InvalidHexDigit:
      return plain ? "a \\u escape needs four hexadecimal digits" : "invalid escape";
    case Problem::LoneHighSurrogate:
      return plain ? "a lone high surrogate escape" : "unpaired surrogate in hex escape";
    case Problem::LoneLowSurrogate:
      return plain ? "a lone low surrogate escape" : "unpaired surrogate in hex escape";
    case Problem::NumberWithoutDigits: return plain ? "a number without digits" : "invalid number";
    case Problem::NumberWithoutFraction:
      return plain ? "a number without digits after its point" : "invalid number";
    case Problem::NumberWithoutExponent:
      return plain ? "a number without digits in its exponent" : "invalid number";
    case Problem::NumberOutOfRange: return plain ? "a number out of range" : "number out of range";
    case Problem::DuplicateKey: return texts::duplicate_key(wording, d.key);
  }
  // Reached only for a value that names no enumerator, since the switch returns for each one.
  return "invalid JSON";
}

}  // namespace

// Each parse builds a fresh Parser and calls run() once; after a failure depth_, open_ and pos_
// are left where the problem stood, since nothing reads them again.
class Parser {
 public:
  Parser(std::string_view text, const ReadOptions& options, Document* document)
      : text_(text), options_(options), document_(document) {
    // The first line begins at offset 0; skip_blank() adds the start of each later line.
    if (document_ != nullptr) document_->line_starts_.push_back(0);
  }

  std::expected<Value, Error> run() {
    Value root;
    // value() leaves the reason in error_ whenever it returns false.
    if (!value(root)) return std::unexpected(std::move(*error_));
    skip_blank();
    // Anything but blanks after the root value is an error: "[1] x" stops at the x.
    if (pos_ < text_.size()) {
      fail(Problem::TrailingCharacters, pos_);
      return std::unexpected(std::move(*error_));
    }
    return root;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // Does no bounds check; each caller first makes sure pos_ lies inside the text.
  char peek() const { return text_[pos_]; }
  bool plain() const { return options_.wording == Wording::Plain; }

  void skip_blank() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '\n') {
        ++pos_;
        if (document_ != nullptr)
          document_->line_starts_.push_back(static_cast<std::uint32_t>(pos_));
      } else {
        break;
      }
    }
  }

  // Position of the character at `offset`, counted the way editors count
  // lines. The end of the text is its last character in the standard wording
  // and the place just after it in the plain one.
  Position position_at(std::size_t offset) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    const std::size_t end = std::min(offset, text_.size());
    for (std::size_t i = 0; i < end; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    // Past the end, the standard column is that of the last character, 0 when the text ends with a
    // newline, and plain adds one: for "[1," (size 3) that is column 3 standard, 4 plain.
    if (offset >= text_.size()) return {line, text_.size() - line_start + (plain() ? 1 : 0)};
    return {line, offset - line_start + 1};
  }

  // What stands at `offset`, for plain descriptions.
  std::string found_at(std::size_t offset) const {
    if (offset >= text_.size()) return "the end of the text";
    const char c = text_[offset];
    switch (c) {
      case '{': return "an object";
      case '[': return "an array";
      case '"': return "a string";
      case 't':
      case 'f': return "a boolean";
      case 'n': return "null";
      default: break;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return "a number";
    const auto byte = static_cast<unsigned char>(c);
    // Control bytes and DEL are named by code point: a tab reads "the control character U+0009".
    if (byte < 0x20 || byte == 0x7f) return fmt::format("the control character U+{:04X}", byte);
    // Other characters are quoted whole, with their full UTF-8 sequence; a length of 0 means the
    // bytes starting here form no sequence.
    const std::size_t n = text::utf8_sequence_length(text_, offset);
    if (n == 0) return "a byte that is not UTF-8";
    return fmt::format("the character '{}'", text_.substr(offset, n));
  }

  // Records the problem at `standard_at` or, in the plain wording, at `plain_at`.
  bool fail(Problem problem, std::size_t standard_at, std::size_t plain_at, Detail detail = {}) {
    // Returns false so callers can write return fail(...). Only the plain wording fills found and
    // container, since no standard text uses them.
    const std::size_t at = plain() ? plain_at : standard_at;
    if (plain()) {
      if (detail.found.empty()) detail.found = found_at(at);
      if (detail.container.empty()) detail.container = container_name();
    }
    const Position p = position_at(at);
    error_.emplace(category_of(problem), description(problem, options_.wording, detail), p.line,
                   p.column);
    return false;
  }
  bool fail(Problem problem, std::size_t at) { return fail(problem, at, at); }
  // End-of-text problems point at the end in the standard wording and at plain_at in the plain
  // one, for instance the opening quotation mark of a string never closed.
  bool fail_eof(Problem problem, std::size_t plain_at) {
    return fail(problem, text_.size(), plain_at);
  }
  bool fail_eof(Problem problem) { return fail_eof(problem, text_.size()); }

  // How plain texts name the innermost open container, or the whole value.
  std::string_view container_name() const {
    // At depth 1 the open container is the root itself, so root_name, when set, names it just as
    // it names the whole value. With root_name "settings", the plain error for {"a": 1 reads "the
    // text ends inside settings".
    if ((depth_ <= 1 || open_.empty()) && !options_.root_name.empty()) return options_.root_name;
    if (open_.empty()) return "the JSON value";
    return open_.back() == '{' ? "an object" : "an array";
  }

  bool value(Value& out) {
    skip_blank();
    if (at_end()) {
      Detail detail;
      detail.at_top = depth_ == 0;
      return fail(Problem::EofValue, text_.size(), text_.size(), std::move(detail));
    }
    // The span is pushed before the children are read, so spans_ lists values in document order,
    // each directly before its subtree.
    std::size_t span_index = 0;
    if (document_ != nullptr) {
      span_index = document_->spans_.size();
      document_->spans_.push_back({static_cast<std::uint32_t>(pos_), 0, 1, 0});
    }
    bool ok;
    switch (peek()) {
      case '{': ok = object(out); break;
      case '[': ok = array(out); break;
      case '"': {
        std::string s;
        ok = string(s);
        if (ok) out = std::move(s);
        break;
      }
      case 't': ok = literal("true", out, Value(true)); break;
      case 'f': ok = literal("false", out, Value(false)); break;
      case 'n': ok = literal("null", out, Value(nullptr)); break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          ok = number(out);
        } else {
          ok = fail(Problem::ExpectedValue, pos_);
        }
    }
    if (ok && document_ != nullptr) {
      Span& span = document_->spans_[span_index];
      // pos_ is just past the value, so last is its final character, for a container the closing
      // bracket.
      span.last = static_cast<std::uint32_t>(pos_ - 1);
      // count is how many spans were pushed since, the value's whole subtree. Worked: "[1,2]"
      // gives spans {0,4,3}, {1,1,1} and {3,3,1} as first, last, count.
      span.count = static_cast<std::uint32_t>(document_->spans_.size() - span_index);
    }
    return ok;
  }

  // Only the word itself is checked: in "truex" the word is read and the x is judged by whatever
  // reads next, as trailing characters at the top.
  bool literal(std::string_view word, Value& out, Value v) {
    const std::size_t start = pos_;
    for (char expected : word) {
      if (at_end()) {
        // A cut-off word like "nu" is an unfinished value in the standard wording but an unknown
        // word, at its first letter, in the plain one.
        return plain() ? fail(Problem::UnknownWord, start) : fail_eof(Problem::EofValue);
      }
      // A wrong letter is pointed at itself in the standard wording and at the word's first letter
      // in the plain one.
      if (peek() != expected) return fail(Problem::UnknownWord, pos_, start);
      ++pos_;
    }
    out = std::move(v);
    return true;
  }

  bool enter(std::size_t bracket) {
    // The bracket is counted before the check, so max_depth 3 lets "[[[1]]]" through and stops
    // "[[[[1]]]]" at its fourth bracket; open_ records the bracket for container_name().
    if (++depth_ > options_.max_depth) return fail(Problem::RecursionLimit, bracket);
    open_.push_back(text_[bracket]);
    return true;
  }
  // Paired with each successful enter(); failures return without it.
  void leave() {
    --depth_;
    open_.pop_back();
  }

  bool object(Value& out) {
    if (!enter(pos_)) return false;
    ++pos_;  // '{'
    out = Value::object();
    auto& members = out.get_ref<Value::object_t&>();
    // The object's underlying container is filled directly, so members keep the order in which
    // their keys first appear.
    auto& storage = static_cast<Value::object_t::Container&>(members);
    const bool keep_all = options_.duplicate_keys == DuplicateKeys::KeepAll;
    // Small objects are searched directly; larger ones get an index of keys.
    std::unordered_map<std::string, std::size_t> index;
    // From the eighth member on, lookups go through index instead of a linear scan; KeepAll never
    // searches.
    constexpr std::size_t kIndexFrom = 8;

    skip_blank();
    if (at_end()) return fail_eof(Problem::EofObject);
    // An empty object is handled here, so the loop below first meets a key or a problem.
    if (peek() == '}') {
      ++pos_;
      leave();
      return true;
    }
    for (;;) {
      if (at_end()) return fail_eof(Problem::EofObject);
      if (peek() != '"') {
        // A '}' here follows a comma, since the empty object was handled above: {"a":1,} is a
        // trailing comma, while {1} is a key that is not a string.
        if (peek() == '}' && !storage.empty()) return fail(Problem::ObjectTrailingComma, pos_);
        return fail(Problem::KeyNotString, pos_);
      }
      const std::size_t key_start = pos_;
      std::string key;
      if (!string(key)) return false;
      // The key's closing quotation mark, where a standard duplicate-key error points; plain ones
      // point at key_start.
      const std::size_t key_end = pos_ - 1;
      skip_blank();
      if (at_end()) return fail_eof(Problem::EofObject);
      if (peek() != ':') return fail(Problem::ExpectedColon, pos_);
      ++pos_;
      // value() will push the child's own span at this index, so its key offset can be filled in
      // once the child is read.
      const std::size_t child_span = document_ != nullptr ? document_->spans_.size() : 0;
      Value child;
      if (!value(child)) return false;
      if (document_ != nullptr) {
        document_->spans_[child_span].key = static_cast<std::uint32_t>(key_start);
      }

      // existing left equal to storage.size() means no earlier member has this key.
      std::size_t existing = storage.size();
      if (keep_all) {
        // Every member stays.
      } else if (index.empty()) {
        for (std::size_t i = 0; i < storage.size(); ++i) {
          if (storage[i].first == key) {
            existing = i;
            break;
          }
        }
      } else if (auto it = index.find(key); it != index.end()) {
        existing = it->second;
      }
      // Refuse stops at the repeated key; in the other searching modes the new value takes the
      // earlier member's place in the order.
      if (existing != storage.size()) {
        if (options_.duplicate_keys == DuplicateKeys::Refuse) {
          Detail detail;
          detail.key = key;
          return fail(Problem::DuplicateKey, key_end, key_start, std::move(detail));
        }
        // The replaced value's spans stay in spans_; parse_document() keeps no spans under
        // KeepLast for that reason.
        storage[existing].second = std::move(child);
      } else {
        if (!index.empty()) {
          index.emplace(key, storage.size());
        } else if (!keep_all && storage.size() + 1 >= kIndexFrom) {
          for (std::size_t i = 0; i < storage.size(); ++i) index.emplace(storage[i].first, i);
          index.emplace(key, storage.size());
        }
        storage.emplace_back(std::move(key), std::move(child));
      }

      skip_blank();
      if (at_end()) return fail_eof(Problem::EofObject);
      if (peek() == ',') {
        ++pos_;
        skip_blank();
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        leave();
        return true;
      }
      // {"a":1 "b":2} stops at the second key's quotation mark.
      return fail(Problem::ExpectedCommaOrBrace, pos_);
    }
  }

  bool array(Value& out) {
    if (!enter(pos_)) return false;
    ++pos_;  // '['
    out = Value::array();
    auto& elements = out.get_ref<Value::array_t&>();
    skip_blank();
    if (at_end()) return fail_eof(Problem::EofList);
    if (peek() == ']') {
      ++pos_;
      leave();
      return true;
    }
    for (;;) {
      skip_blank();
      if (at_end()) return fail_eof(Problem::EofList);
      // Reached right after a comma, since an empty array was handled above: "[1,]" is a trailing
      // comma.
      if (peek() == ']' && !elements.empty()) return fail(Problem::ListTrailingComma, pos_);
      Value child;
      if (!value(child)) return false;
      elements.push_back(std::move(child));
      skip_blank();
      if (at_end()) return fail_eof(Problem::EofList);
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        leave();
        return true;
      }
      // "[1 2]" stops at the 2.
      return fail(Problem::ExpectedCommaOrBracket, pos_);
    }
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads the four hex digits after "\u"; pos_ is on the first of them.
  bool hex4(unsigned& out, std::size_t string_start) {
    // Digits in either case build the code unit most significant first: "00e9" gives 0xE9.
    out = 0;
    for (int i = 0; i < 4; ++i) {
      // A text ending mid-escape is an unclosed string; the plain wording points at its opening
      // quotation mark.
      if (at_end()) return fail_eof(Problem::EofString, string_start);
      const int d = hex_digit(peek());
      if (d < 0) return fail(Problem::InvalidHexDigit, pos_);
      out = out * 16 + static_cast<unsigned>(d);
      ++pos_;
    }
    return true;
  }

  // Appends the decoded text to out and leaves pos_ just past the closing quotation mark.
  bool string(std::string& out) {
    const std::size_t start = pos_;
    ++pos_;  // opening quote
    for (;;) {
      // Copies runs of ASCII bytes from 0x20 up in one append; a quotation mark, backslash,
      // control byte or non-ASCII byte ends the run and is handled below.
      const std::size_t run = pos_;
      while (pos_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(text_.data() + run, pos_ - run);
      if (at_end()) return fail_eof(Problem::EofString, start);
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Raw bytes below 0x20, newlines and tabs included, must be escaped.
      if (c < 0x20) return fail(Problem::ControlCharacter, pos_);
      if (c >= 0x80) {
        const std::size_t n = text::utf8_sequence_length(text_, pos_);
        // Each non-ASCII sequence is checked whole and copied unchanged; a byte that starts no
        // valid sequence stops the parse there.
        if (n == 0) return fail(Problem::InvalidUtf8, pos_);
        out.append(text_.data() + pos_, n);
        pos_ += n;
        continue;
      }
      // Backslash escape.
      const std::size_t escape = pos_;
      ++pos_;
      if (at_end()) return fail_eof(Problem::EofString, start);
      const char e = peek();
      ++pos_;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          // pos_ is on the first hex digit, so escape_end is the last one, where standard
          // surrogate errors point; plain ones point at the backslash.
          const std::size_t escape_end = pos_ + 3;
          unsigned cp;
          if (!hex4(cp, start)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail(Problem::LoneLowSurrogate, escape_end, escape);
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // The text ends before a second escape can begin, or right after its backslash: an
            // unclosed string rather than a lone surrogate.
            if (at_end() || (peek() == '\\' && pos_ + 1 >= text_.size())) {
              return fail_eof(Problem::EofString, start);
            }
            if (peek() != '\\' || text_[pos_ + 1] != 'u') {
              return fail(Problem::LoneHighSurrogate, escape_end, escape);
            }
            pos_ += 2;
            const std::size_t low_end = pos_ + 3;
            unsigned low;
            if (!hex4(low, start)) return false;
            if (low < 0xDC00 || low > 0xDFFF) {
              return fail(Problem::LoneHighSurrogate, low_end, escape);
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          text::append_utf8(out, cp);
          break;
        }
        // Any other escape letter is refused; the standard wording points at the letter, the plain
        // one at the backslash.
        default: return fail(Problem::InvalidEscape, pos_ - 1, escape);
      }
    }
  }

  // A number that stops short: at the end of the text the standard wording
  // reports the value as unfinished.
  bool fail_number(Problem problem) {
    // Worked: "-" alone is "EOF while parsing a value" in the standard wording and "a number
    // without digits" in the plain one, both at the end of the text.
    if (at_end()) return fail(plain() ? problem : Problem::EofValue, text_.size());
    return fail(problem, pos_);
  }

  bool number(Value& out) {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
    // A minus must be followed by a digit: "-x" stops at the x.
    if (!digit()) return fail_number(Problem::NumberWithoutDigits);
    // The integer part, kept exactly while it fits 64 bits.
    std::uint64_t magnitude = 0;
    bool fits = true;
    if (peek() == '0') {
      ++pos_;
      // A digit after a leading zero: the standard wording refuses the number;
      // the plain one reads "0" and judges the digit where it stands.
      if (digit() && !plain()) return fail(Problem::NumberWithoutDigits, pos_);
    } else {
      while (digit()) {
        const auto d = static_cast<std::uint64_t>(peek() - '0');
        // Stops accumulating once the next step would pass 2^64 - 1, but keeps consuming digits:
        // 18446744073709551615 fits, 18446744073709551616 does not and is read as a double.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) fits = false;
        if (fits) magnitude = magnitude * 10 + d;
        ++pos_;
      }
    }
    // Turned false by a fraction or exponent, so "1.0" and "1e2" become doubles even when whole.
    bool integral = true;
    if (!at_end() && peek() == '.') {
      integral = false;
      ++pos_;
      if (!digit()) return fail_number(Problem::NumberWithoutFraction);
      while (digit()) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digit()) return fail_number(Problem::NumberWithoutExponent);
      while (digit()) ++pos_;
    }
    if (integral && fits) {
      if (!negative) {
        out = Value(magnitude);
        return true;
      }
      constexpr auto kMinMagnitude = static_cast<std::uint64_t>(1) << 63;
      // Negative magnitudes up to 2^63 fit int64_t; exactly 2^63 is taken as the minimum directly,
      // since negating it as int64_t would overflow. "-0" becomes the integer 0.
      if (magnitude <= kMinMagnitude) {
        out = Value(magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(magnitude));
        return true;
      }
    }
    // Fractions, exponents and integers beyond 64 bits are floating point.
    double d = 0;
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    // from_chars reads the whole lexeme, sign included, already shaped as JSON by the checks
    // above; on result_out_of_range it leaves d unchanged.
    auto [ptr, ec] = std::from_chars(first, last, d);
    if (ec == std::errc::result_out_of_range) {
      // Either too large (refused) or so small that it rounds to zero (kept).
      std::string copy(first, last);
      // strtod returns plus or minus HUGE_VAL on overflow, which isfinite rejects, and a tiny or
      // zero value on underflow.
      d = std::strtod(copy.c_str(), nullptr);
    }
    // Standard errors point at the number's last character, plain ones at its first: "1e999" is
    // out of range.
    if (!std::isfinite(d)) return fail(Problem::NumberOutOfRange, pos_ - 1, start);
    out = Value(d);
    return true;
  }

  std::string_view text_;
  // A reference, so the ReadOptions must outlive the Parser; parse() and parse_document() run it
  // within the call.
  const ReadOptions& options_;
  // Null when no positions are recorded; each use is guarded.
  Document* document_;
  std::size_t pos_ = 0;
  // Containers entered so far, compared by enter() with max_depth.
  std::size_t depth_ = 0;
  // The opening brackets of the containers being read, innermost last.
  std::string open_;
  // The one problem found; run() moves it out.
  std::optional<Error> error_;
};

// Reads without a Document, so no spans or line starts are kept.
std::expected<Value, Error> parse(std::string_view text, const ReadOptions& options) {
  return Parser(text, options, nullptr).run();
}

std::expected<Document, Error> parse_document(std::string_view text, const ReadOptions& options) {
  Document document;
  document.wording_ = options.wording;
  // Spans hold 32-bit offsets, so longer texts keep none. Under KeepLast a repeated key replaces a
  // value whose spans were already pushed, so spans would no longer match the tree; such documents
  // keep none either, and their Nodes carry no position.
  const bool positions = options.duplicate_keys != DuplicateKeys::KeepLast &&
                         text.size() < std::numeric_limits<std::uint32_t>::max();
  auto root = Parser(text, options, positions ? &document : nullptr).run();
  // On failure the half-filled document is dropped; only the error is returned.
  if (!root) return std::unexpected(std::move(root.error()));
  document.root_ = std::move(*root);
  return document;
}

}  // namespace json
