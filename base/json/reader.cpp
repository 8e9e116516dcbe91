#include "base/json/reader.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json/utf8.h"

namespace json {

class Parser {
 public:
  Parser(std::string_view text, const ReadOptions& options, Document* document)
      : text_(text), options_(options), document_(document) {
    if (document_ != nullptr) document_->line_starts_.push_back(0);
  }

  std::expected<Value, Error> run() {
    Value root;
    if (!value(root)) return std::unexpected(std::move(*error_));
    skip_blank();
    if (pos_ < text_.size()) {
      fail_at(pos_, ErrorCategory::Syntax, "trailing characters");
      return std::unexpected(std::move(*error_));
    }
    return root;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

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

  // Position of the character at `offset`, counted the way editors count lines.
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
    if (offset >= text_.size()) return {line, text_.size() - line_start};
    return {line, offset - line_start + 1};
  }

  bool fail_at(std::size_t offset, ErrorCategory category, std::string description) {
    const Position p = position_at(offset);
    error_.emplace(category, std::move(description), p.line, p.column);
    return false;
  }

  bool fail_eof(const char* what) {
    return fail_at(text_.size(), ErrorCategory::Eof, std::string("EOF while parsing ") + what);
  }

  bool value(Value& out) {
    skip_blank();
    if (at_end()) return fail_eof("a value");
    std::size_t span_index = 0;
    if (document_ != nullptr) {
      span_index = document_->spans_.size();
      document_->spans_.push_back({static_cast<std::uint32_t>(pos_), 0, 1});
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
          ok = fail_at(pos_, ErrorCategory::Syntax, "expected value");
        }
    }
    if (ok && document_ != nullptr) {
      Span& span = document_->spans_[span_index];
      span.last = static_cast<std::uint32_t>(pos_ - 1);
      span.count = static_cast<std::uint32_t>(document_->spans_.size() - span_index);
    }
    return ok;
  }

  bool literal(std::string_view word, Value& out, Value v) {
    for (char expected : word) {
      if (at_end()) return fail_eof("a value");
      if (peek() != expected) return fail_at(pos_, ErrorCategory::Syntax, "expected ident");
      ++pos_;
    }
    out = std::move(v);
    return true;
  }

  bool enter(std::size_t bracket) {
    if (++depth_ > options_.max_depth) {
      return fail_at(bracket, ErrorCategory::Syntax, "recursion limit exceeded");
    }
    return true;
  }

  bool object(Value& out) {
    if (!enter(pos_)) return false;
    ++pos_;  // '{'
    out = Value::object();
    auto& members = out.get_ref<Value::object_t&>();
    auto& storage = static_cast<Value::object_t::Container&>(members);
    // Small objects are searched directly; larger ones get an index of keys.
    std::unordered_map<std::string, std::size_t> index;
    constexpr std::size_t kIndexFrom = 8;

    skip_blank();
    if (at_end()) return fail_eof("an object");
    if (peek() == '}') {
      ++pos_;
      --depth_;
      return true;
    }
    for (;;) {
      if (at_end()) return fail_eof("an object");
      if (peek() != '"') {
        if (peek() == '}' && !storage.empty()) {
          return fail_at(pos_, ErrorCategory::Syntax, "trailing comma");
        }
        return fail_at(pos_, ErrorCategory::Syntax, "key must be a string");
      }
      std::string key;
      if (!string(key)) return false;
      const std::size_t key_end = pos_ - 1;
      skip_blank();
      if (at_end()) return fail_eof("an object");
      if (peek() != ':') return fail_at(pos_, ErrorCategory::Syntax, "expected `:`");
      ++pos_;
      Value child;
      if (!value(child)) return false;

      std::size_t existing = storage.size();
      if (index.empty()) {
        for (std::size_t i = 0; i < storage.size(); ++i) {
          if (storage[i].first == key) {
            existing = i;
            break;
          }
        }
      } else if (auto it = index.find(key); it != index.end()) {
        existing = it->second;
      }
      if (existing != storage.size()) {
        if (options_.duplicate_keys == DuplicateKeys::Refuse) {
          return fail_at(key_end, ErrorCategory::Data, "duplicate field `" + key + "`");
        }
        storage[existing].second = std::move(child);
      } else {
        if (!index.empty()) {
          index.emplace(key, storage.size());
        } else if (storage.size() + 1 >= kIndexFrom) {
          for (std::size_t i = 0; i < storage.size(); ++i) index.emplace(storage[i].first, i);
          index.emplace(key, storage.size());
        }
        storage.emplace_back(std::move(key), std::move(child));
      }

      skip_blank();
      if (at_end()) return fail_eof("an object");
      if (peek() == ',') {
        ++pos_;
        skip_blank();
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        --depth_;
        return true;
      }
      return fail_at(pos_, ErrorCategory::Syntax, "expected `,` or `}`");
    }
  }

  bool array(Value& out) {
    if (!enter(pos_)) return false;
    ++pos_;  // '['
    out = Value::array();
    auto& elements = out.get_ref<Value::array_t&>();
    skip_blank();
    if (at_end()) return fail_eof("a list");
    if (peek() == ']') {
      ++pos_;
      --depth_;
      return true;
    }
    for (;;) {
      skip_blank();
      if (at_end()) return fail_eof("a list");
      if (peek() == ']' && !elements.empty()) {
        return fail_at(pos_, ErrorCategory::Syntax, "trailing comma");
      }
      Value child;
      if (!value(child)) return false;
      elements.push_back(std::move(child));
      skip_blank();
      if (at_end()) return fail_eof("a list");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        --depth_;
        return true;
      }
      return fail_at(pos_, ErrorCategory::Syntax, "expected `,` or `]`");
    }
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads the four hex digits after "\u"; pos_ is on the first of them.
  bool hex4(unsigned& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail_eof("a string");
      const int d = hex_digit(peek());
      if (d < 0) return fail_at(pos_, ErrorCategory::Syntax, "invalid escape");
      out = out * 16 + static_cast<unsigned>(d);
      ++pos_;
    }
    return true;
  }

  static void append_utf8(std::string& s, unsigned cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  bool string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      const std::size_t run = pos_;
      while (pos_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(text_.data() + run, pos_ - run);
      if (at_end()) return fail_eof("a string");
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) {
        return fail_at(pos_, ErrorCategory::Syntax,
                       "control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c >= 0x80) {
        const std::size_t n = utf8_sequence_length(text_, pos_);
        if (n == 0) return fail_at(pos_, ErrorCategory::Syntax, "invalid unicode code point");
        out.append(text_.data() + pos_, n);
        pos_ += n;
        continue;
      }
      // Backslash escape.
      ++pos_;
      if (at_end()) return fail_eof("a string");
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
          const std::size_t escape_end = pos_ + 3;
          unsigned cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail_at(escape_end, ErrorCategory::Syntax, "unpaired surrogate in hex escape");
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (at_end() || (peek() == '\\' && pos_ + 1 >= text_.size())) {
              return fail_eof("a string");
            }
            if (peek() != '\\' || text_[pos_ + 1] != 'u') {
              return fail_at(escape_end, ErrorCategory::Syntax, "unpaired surrogate in hex escape");
            }
            pos_ += 2;
            const std::size_t low_end = pos_ + 3;
            unsigned low;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) {
              return fail_at(low_end, ErrorCategory::Syntax, "unpaired surrogate in hex escape");
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return fail_at(pos_ - 1, ErrorCategory::Syntax, "invalid escape");
      }
    }
  }

  bool number(Value& out) {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    if (at_end()) return fail_eof("a value");
    auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
    if (!digit()) return fail_at(pos_, ErrorCategory::Syntax, "invalid number");
    // The integer part, kept exactly while it fits 64 bits.
    std::uint64_t magnitude = 0;
    bool fits = true;
    if (peek() == '0') {
      ++pos_;
      if (digit()) return fail_at(pos_, ErrorCategory::Syntax, "invalid number");
    } else {
      while (digit()) {
        const auto d = static_cast<std::uint64_t>(peek() - '0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) fits = false;
        if (fits) magnitude = magnitude * 10 + d;
        ++pos_;
      }
    }
    bool integral = true;
    if (!at_end() && peek() == '.') {
      integral = false;
      ++pos_;
      if (at_end()) return fail_eof("a value");
      if (!digit()) return fail_at(pos_, ErrorCategory::Syntax, "invalid number");
      while (digit()) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end()) return fail_eof("a value");
      if (!digit()) return fail_at(pos_, ErrorCategory::Syntax, "invalid number");
      while (digit()) ++pos_;
    }
    if (integral && fits) {
      if (!negative) {
        out = Value(magnitude);
        return true;
      }
      constexpr auto kMinMagnitude = static_cast<std::uint64_t>(1) << 63;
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
    auto [ptr, ec] = std::from_chars(first, last, d);
    if (ec == std::errc::result_out_of_range) {
      // Either too large (refused) or so small that it rounds to zero (kept).
      std::string copy(first, last);
      d = std::strtod(copy.c_str(), nullptr);
    }
    if (!std::isfinite(d)) return fail_at(pos_ - 1, ErrorCategory::Syntax, "number out of range");
    out = Value(d);
    return true;
  }

  std::string_view text_;
  const ReadOptions& options_;
  Document* document_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::optional<Error> error_;
};

std::expected<Value, Error> parse(std::string_view text, const ReadOptions& options) {
  return Parser(text, options, nullptr).run();
}

std::expected<Document, Error> parse_document(std::string_view text, const ReadOptions& options) {
  Document document;
  const bool positions = options.duplicate_keys == DuplicateKeys::Refuse &&
                         text.size() < std::numeric_limits<std::uint32_t>::max();
  auto root = Parser(text, options, positions ? &document : nullptr).run();
  if (!root) return std::unexpected(std::move(root.error()));
  document.root_ = std::move(*root);
  return document;
}

}  // namespace json
