#include "base/config/language_config.h"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

#include "base/panic/panic.h"
#include "embedded/language_config_json.h"

namespace config {
namespace {

// A strict reader of just the shape that the configuration text has. It
// tracks line and column so that every error says where the text went wrong,
// and it refuses a settings key given twice, which a general DOM would
// silently merge.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::expected<LanguageConfigTable, Error> read_table() {
    LanguageConfigTable table;
    skip_blanks();
    if (at_end()) return fail("the text holds no JSON value");
    if (peek() != '{')
      return fail(fmt::format("expected an object of languages, found {}", found()));
    ++pos_;
    bool first = true;
    while (true) {
      skip_blanks();
      if (at_end()) return fail("the text ends inside the object of languages");
      if (peek() == '}') {
        ++pos_;
        break;
      }
      if (!first) {
        if (peek() != ',')
          return fail(fmt::format("expected a comma or a closing brace, found {}", found()));
        ++pos_;
        skip_blanks();
        if (!at_end() && peek() == '}') return fail("a comma before the closing brace");
      }
      first = false;
      auto name = read_key();
      if (!name) return std::unexpected(name.error());
      auto config = read_language_config();
      if (!config) return std::unexpected(config.error());
      table.insert_or_assign(std::move(*name), std::move(*config));
    }
    skip_blanks();
    if (!at_end()) return fail("characters after the object of languages");
    return table;
  }

 private:
  template <class T = LanguageConfigTable>
  using Result = std::expected<T, Error>;

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void skip_blanks() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
      ++pos_;
  }

  // Line and column (both from 1, the column counted in characters) of `at`.
  std::pair<std::size_t, std::size_t> position(std::size_t at) const {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < at && i < text_.size(); ++i) {
      auto byte = static_cast<unsigned char>(text_[i]);
      if (byte == '\n') {
        ++line;
        column = 1;
      } else if ((byte & 0xC0) != 0x80) {
        ++column;
      }
    }
    return {line, column};
  }

  std::unexpected<Error> fail_at(std::size_t at, std::string_view what) const {
    auto [line, column] = position(at);
    return std::unexpected(
        Error{ErrorKind::Json, fmt::format("{} at line {}, column {}", what, line, column)});
  }
  std::unexpected<Error> fail(std::string_view what) const { return fail_at(pos_, what); }

  // What stands at the current position, for error texts.
  std::string found() const {
    if (at_end()) return "the end of the text";
    switch (peek()) {
      case '{': return "an object";
      case '[': return "an array";
      case '"': return "a string";
      case 't':
      case 'f': return "a boolean";
      case 'n': return "null";
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return "a number";
        return fmt::format("the character '{}'", peek());
    }
  }

  Result<std::string> read_key() {
    skip_blanks();
    if (at_end() || peek() != '"') return fail(fmt::format("expected a key, found {}", found()));
    auto key = read_string();
    if (!key) return key;
    skip_blanks();
    if (at_end() || peek() != ':') return fail(fmt::format("expected a colon, found {}", found()));
    ++pos_;
    skip_blanks();
    return key;
  }

  static bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  Result<std::uint32_t> read_hex4() {
    if (text_.size() - pos_ < 4) return fail("the text ends inside a \\u escape");
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_];
      if (!is_hex(c)) return fail("a \\u escape needs four hexadecimal digits");
      value = value * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
      ++pos_;
    }
    return value;
  }

  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Length of the well-formed UTF-8 sequence at pos_, or 0.
  std::size_t utf8_length() const {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(text_[pos_ + i]); };
    std::size_t left = text_.size() - pos_;
    unsigned char b = at(0);
    auto cont = [&](std::size_t i) { return i < left && (at(i) & 0xC0) == 0x80; };
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      if (b == 0xE0 && at(1) < 0xA0) return 0;   // overlong
      if (b == 0xED && at(1) >= 0xA0) return 0;  // surrogate
      return 3;
    }
    if (b >= 0xF0 && b <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      if (b == 0xF0 && at(1) < 0x90) return 0;
      if (b == 0xF4 && at(1) >= 0x90) return 0;
      return 4;
    }
    return 0;
  }

  // At an opening quote; reads the whole string and decodes its escapes.
  Result<std::string> read_string() {
    std::size_t start = pos_;
    ++pos_;
    std::string out;
    while (true) {
      if (at_end()) return fail_at(start, "a string that is never closed");
      char c = peek();
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) return fail("a control character inside a string");
      if (c != '\\') {
        std::size_t n = utf8_length();
        if (n == 0) return fail("a string that is not valid UTF-8");
        out.append(text_.substr(pos_, n));
        pos_ += n;
        continue;
      }
      ++pos_;
      if (at_end()) return fail_at(start, "a string that is never closed");
      char e = peek();
      ++pos_;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::size_t escape = pos_ - 2;
          auto high = read_hex4();
          if (!high) return std::unexpected(high.error());
          std::uint32_t cp = *high;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(escape, "a lone low surrogate escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u")
              return fail_at(escape, "a lone high surrogate escape");
            pos_ += 2;
            auto low = read_hex4();
            if (!low) return std::unexpected(low.error());
            if (*low < 0xDC00 || *low > 0xDFFF)
              return fail_at(escape, "a lone high surrogate escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return fail_at(pos_ - 2, "an unknown escape in a string");
      }
    }
  }

  Result<bool> skip_literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word)
      return fail("an unknown word where a value belongs");
    pos_ += word.size();
    return true;
  }

  Result<bool> skip_number() {
    auto digits = [&] {
      std::size_t from = pos_;
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
      return pos_ - from;
    };
    if (peek() == '-') ++pos_;
    if (at_end()) return fail("a number without digits");
    if (peek() == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return fail("a number without digits");
    }
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (digits() == 0) return fail("a number without digits after its point");
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (digits() == 0) return fail("a number without digits in its exponent");
    }
    return true;
  }

  // Reads over one value of any kind: the value of a key that is not read.
  Result<bool> skip_value(int depth = 0) {
    // Deep enough for any real settings, shallow enough for the stack.
    if (depth > 128) return fail("values nested too deeply");
    skip_blanks();
    if (at_end()) return fail("the text ends where a value belongs");
    char c = peek();
    if (c == '"') {
      auto s = read_string();
      if (!s) return std::unexpected(s.error());
      return true;
    }
    if (c == 't') return skip_literal("true");
    if (c == 'f') return skip_literal("false");
    if (c == 'n') return skip_literal("null");
    if (c == '-' || (c >= '0' && c <= '9')) return skip_number();
    if (c != '[' && c != '{') return fail(fmt::format("expected a value, found {}", found()));
    bool object = c == '{';
    char close = object ? '}' : ']';
    ++pos_;
    bool first = true;
    while (true) {
      skip_blanks();
      if (at_end()) return fail("the text ends inside an object or array");
      if (peek() == close) {
        ++pos_;
        return true;
      }
      if (!first) {
        if (peek() != ',') return fail(fmt::format("expected a comma, found {}", found()));
        ++pos_;
        skip_blanks();
        if (!at_end() && peek() == close) return fail("a comma before a closing bracket");
      }
      first = false;
      if (object) {
        auto key = read_key();
        if (!key) return std::unexpected(key.error());
      }
      auto inner = skip_value(depth + 1);
      if (!inner) return inner;
    }
  }

  Result<std::string> read_text_value(std::string_view key) {
    if (at_end() || peek() != '"') {
      return fail(fmt::format("\"{}\" must be a string, found {}", key, found()));
    }
    return read_string();
  }

  // Reads an array of strings, handing each (with its position) to `take`.
  template <class Take>
  Result<bool> read_text_array(std::string_view key, Take take) {
    if (at_end() || peek() != '[') {
      return fail(fmt::format("\"{}\" must be an array of strings, found {}", key, found()));
    }
    ++pos_;
    bool first = true;
    while (true) {
      skip_blanks();
      if (at_end()) return fail("the text ends inside an array");
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      if (!first) {
        if (peek() != ',') return fail(fmt::format("expected a comma, found {}", found()));
        ++pos_;
        skip_blanks();
        if (!at_end() && peek() == ']') return fail("a comma before a closing bracket");
      }
      first = false;
      std::size_t at = pos_;
      auto text = read_text_value(key);
      if (!text) return std::unexpected(text.error());
      auto taken = take(std::move(*text), at);
      if (!taken) return taken;
    }
  }

  static std::optional<char32_t> single_character(std::string_view s) {
    if (s.empty()) return std::nullopt;
    auto b = static_cast<unsigned char>(s[0]);
    std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (s.size() != n) return std::nullopt;
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return cp;
  }

  Result<LanguageConfig> read_language_config() {
    if (at_end() || peek() != '{') {
      return fail(fmt::format("the settings of a language must be an object, found {}", found()));
    }
    ++pos_;
    LanguageConfig config;
    // Which of the five keys were seen, to refuse a second one.
    std::set<std::string, std::less<>> seen;
    bool first = true;
    while (true) {
      skip_blanks();
      if (at_end()) return fail("the text ends inside the settings of a language");
      if (peek() == '}') {
        ++pos_;
        return config;
      }
      if (!first) {
        if (peek() != ',')
          return fail(fmt::format("expected a comma or a closing brace, found {}", found()));
        ++pos_;
        skip_blanks();
        if (!at_end() && peek() == '}') return fail("a comma before the closing brace");
      }
      first = false;
      std::size_t key_at = pos_;
      auto key = read_key();
      if (!key) return std::unexpected(key.error());
      const bool known = *key == "lsp_id" || *key == "keywords" || *key == "disable_pairing_for" ||
                         *key == "add_identifier_chars" || *key == "remove_identifier_chars";
      if (!known) {
        auto skipped = skip_value();
        if (!skipped) return std::unexpected(skipped.error());
        continue;
      }
      if (!seen.insert(*key).second) {
        return fail_at(key_at, fmt::format("the key \"{}\" is given twice", *key));
      }
      if (*key == "lsp_id") {
        if (!at_end() && peek() == 'n') {
          auto null = skip_literal("null");
          if (!null) return std::unexpected(null.error());
          config.lsp_id.reset();
        } else {
          auto text = read_text_value(*key);
          if (!text) return std::unexpected(text.error());
          config.lsp_id = std::move(*text);
        }
      } else if (*key == "keywords") {
        auto read = read_text_array(*key, [&](std::string word, std::size_t) -> Result<bool> {
          config.keywords.insert(std::move(word));
          return true;
        });
        if (!read) return std::unexpected(read.error());
      } else if (*key == "disable_pairing_for") {
        auto read = read_text_array(*key, [&](std::string text, std::size_t at) -> Result<bool> {
          auto c = single_character(text);
          if (!c) {
            return fail_at(at, fmt::format("\"disable_pairing_for\" holds \"{}\", which is not "
                                           "exactly one character",
                                           text));
          }
          config.disable_pairing_for.insert(*c);
          return true;
        });
        if (!read) return std::unexpected(read.error());
      } else {
        auto text = read_text_value(*key);
        if (!text) return std::unexpected(text.error());
        (*key == "add_identifier_chars" ? config.add_identifier_chars
                                        : config.remove_identifier_chars) = std::move(*text);
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Debug text of a string: quoted, with quotes, backslashes and control
// characters escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string quoted_char(char32_t c) {
  std::string utf8;
  if (c == '\'') return "'\\''";
  if (c == '\\') return "'\\\\'";
  if (c < 0x80) {
    utf8 += static_cast<char>(c);
  } else if (c < 0x800) {
    utf8 += static_cast<char>(0xC0 | (c >> 6));
    utf8 += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    utf8 += static_cast<char>(0xE0 | (c >> 12));
    utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    utf8 += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    utf8 += static_cast<char>(0xF0 | (c >> 18));
    utf8 += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    utf8 += static_cast<char>(0x80 | (c & 0x3F));
  }
  return "'" + utf8 + "'";
}

}  // namespace

std::string debug_string(const LanguageConfig& config) {
  std::string keywords;
  for (const auto& word : config.keywords) {
    keywords += keywords.empty() ? "" : ", ";
    keywords += quoted(word);
  }
  std::string pairing;
  for (char32_t c : config.disable_pairing_for) {
    pairing += pairing.empty() ? "" : ", ";
    pairing += quoted_char(c);
  }
  return fmt::format(
      "LanguageConfig {{ add_identifier_chars: {}, remove_identifier_chars: {}, keywords: {{{}}}, "
      "lsp_id: {}, disable_pairing_for: {{{}}} }}",
      quoted(config.add_identifier_chars), quoted(config.remove_identifier_chars), keywords,
      config.lsp_id ? "Some(" + quoted(*config.lsp_id) + ")" : std::string("None"), pairing);
}

std::expected<LanguageConfigTable, Error> parse_language_configs(std::string_view json) {
  return Reader(json).read_table();
}

std::string_view embedded_language_config_text() {
  auto bytes = embedded::language_config_json();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

const LanguageConfigTable& language_config_table() {
  // Built once; a failure stays a failure for every later caller.
  static const auto table = parse_language_configs(embedded_language_config_text());
  if (!table) panic_support::panic("the language configuration table: " + table.error().message);
  return *table;
}

}  // namespace config
