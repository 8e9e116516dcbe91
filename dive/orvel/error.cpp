#include "dive/orvel/error.h"

#include <execinfo.h>
#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <cstring>

namespace orvel {
namespace {

constexpr std::array<std::string_view, 23> kVariantNames = {
    "Io",
    "Json",
    "Ignore",
    "Csv",
    "MsgpackDecode",
    "MsgpackEncode",
    "Msg",
    "PathAlreadyExists",
    "NoEncodingFor",
    "NoPairs",
    "NullByte",
    "IntoInnerError",
    "DuplicateKey",
    "NoEncoding",
    "NoDecoding",
    "InvalidUtf8",
    "SendError",
    "NoAddrs",
    "BeforeDoesNotMatch",
    "UnknownId",
    "WrongNumWords",
    "Eof",
    "NotEnoughData",
};

// A 64-bit float as a debug form shows it: shortest round-trip digits, and
// always a fractional part for finite integral values ("1.0", "0.125").
std::string float_debug(double value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eEin") == std::string::npos) text += ".0";
  return text;
}

std::optional<std::string> capture_backtrace() {
  std::array<void*, 64> frames;
  int count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  if (count <= 0) return std::nullopt;
  char** symbols = ::backtrace_symbols(frames.data(), count);
  if (symbols == nullptr) return std::nullopt;
  std::string text;
  // Frame 0 is this function and frame 1 the Error constructor.
  for (int i = 2; i < count; ++i) text += fmt::format("{:>4}: {}\n", i - 2, symbols[i]);
  std::free(symbols);
  return text;
}

}  // namespace

std::string_view ErrorKind::name() const {
  return kVariantNames[static_cast<int>(variant_)];
}

std::string ErrorKind::display() const {
  switch (variant_) {
    case Variant::Io:
    case Variant::Json:
    case Variant::Ignore:
    case Variant::Csv:
    case Variant::MsgpackDecode:
    case Variant::MsgpackEncode:
    case Variant::Msg: return text_;
    case Variant::UnknownId: return "unknown id: " + debug_quoted(text_);
    case Variant::WrongNumWords: return "wrong num words: " + debug_quoted(text_);
    case Variant::NotEnoughData:
      return fmt::format("not enough data for {} (only {:.1f}%)", debug_quoted(text_),
                         frac_ * 100.0);
    default: return std::string(name());
  }
}

std::string ErrorKind::debug() const {
  switch (variant_) {
    case Variant::Io:
    case Variant::Json:
    case Variant::Ignore:
    case Variant::Csv:
    case Variant::MsgpackDecode:
    case Variant::MsgpackEncode:
    case Variant::Msg:
    case Variant::PathAlreadyExists:
    case Variant::NoEncodingFor:
    case Variant::UnknownId:
    case Variant::WrongNumWords: return fmt::format("{}({})", name(), debug_quoted(text_));
    case Variant::NotEnoughData:
      return fmt::format("NotEnoughData {{ extension: {}, frac: {} }}", debug_quoted(text_),
                         float_debug(frac_));
    default: return std::string(name());
  }
}

Error::Error(ErrorKind kind) : kind_(std::move(kind)) {
  if (backtraces_enabled()) backtrace_ = capture_backtrace();
}

std::string Error::debug() const {
  return fmt::format("Error({}, State {{ cause: None, backtrace: {} }})", kind_.debug(),
                     backtrace_ ? "Some(..)" : "None");
}

bool backtraces_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("CORVANE_BACKTRACE");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
  }();
  return enabled;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
          // U+0080 to U+009F, the second block of control characters.
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
          ++i;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace orvel
