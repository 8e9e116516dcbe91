/*
 * Builds the text forms of orvel errors: a name table indexed by variant number, a display form
 * for users, and a debug form that names the variant and its payload. Two predicates sort the
 * variants: those whose display is their payload text, and those whose debug form quotes one text.
 * An Error captures a backtrace when it is constructed, if the process-wide flag is on; the flag
 * is read once from the environment.
 */
#include "dive/orvel/error.h"

#include <execinfo.h>
#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "base/text/debug_quoted.h"

namespace orvel {
namespace {

// name() indexes this table by the variant's number, so the entry order has to match the enum's
// numbering: 23 names for variants 0 to 22.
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
  // fmt prints 1.0 as "1", which gains ".0" here. 0.125 already has a point. An exponent form, or
  // an inf or nan text, holds one of the searched letters and is left as it is.
  if (text.find_first_of(".eEin") == std::string::npos) text += ".0";
  return text;
}

std::optional<std::string> capture_backtrace() {
  std::array<void*, 64> frames;
  int count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  // No frames, or no symbol strings, yield no backtrace rather than an empty one.
  if (count <= 0) return std::nullopt;
  char** symbols = ::backtrace_symbols(frames.data(), count);
  if (symbols == nullptr) return std::nullopt;
  std::string text;
  // Frame 0 is this function and frame 1 the Error constructor.
  for (int i = 2; i < count; ++i) text += fmt::format("{:>4}: {}\n", i - 2, symbols[i]);
  // backtrace_symbols returns one malloc'ed block holding both the pointer array and the strings,
  // so one free releases all of it.
  std::free(symbols);
  return text;
}

// The wrapped errors of lower facilities, and Msg: their text is their display.
bool wraps_text(ErrorKind::Variant variant) {
  using Variant = ErrorKind::Variant;
  switch (variant) {
    case Variant::Io:
    case Variant::Json:
    case Variant::Ignore:
    case Variant::Csv:
    case Variant::MsgpackDecode:
    case Variant::MsgpackEncode:
    case Variant::Msg: return true;
    default: return false;
  }
}

// The variants whose payload is one text (NotEnoughData adds a fraction).
bool carries_text(ErrorKind::Variant variant) {
  using Variant = ErrorKind::Variant;
  switch (variant) {
    case Variant::PathAlreadyExists:
    case Variant::NoEncodingFor:
    case Variant::UnknownId:
    case Variant::WrongNumWords: return true;
    default: return wraps_text(variant);
  }
}

}  // namespace

std::string_view ErrorKind::name() const {
  return kVariantNames[static_cast<int>(variant_)];
}

std::string ErrorKind::display() const {
  // Wrapped kinds and Msg show their text unquoted. Kinds without a case below show only their
  // name and drop any payload, such as PathAlreadyExists's path.
  if (wraps_text(variant_)) return text_;
  switch (variant_) {
    case Variant::UnknownId: return "unknown id: " + text::debug_quoted(text_);
    case Variant::WrongNumWords: return "wrong num words: " + text::debug_quoted(text_);
    case Variant::NotEnoughData:
      // A frac of 0.125 prints as 12.5%. Rounding to one decimal makes 0.0004 show as 0.0% and
      // 0.99951 as 100.0%.
      return fmt::format("not enough data for {} (only {:.1f}%)", text::debug_quoted(text_),
                         frac_ * 100.0);
    default: return std::string(name());
  }
}

std::string ErrorKind::debug() const {
  if (variant_ == Variant::NotEnoughData) {
    return fmt::format("NotEnoughData {{ extension: {}, frac: {} }}", text::debug_quoted(text_),
                       float_debug(frac_));
  }
  if (carries_text(variant_)) return fmt::format("{}({})", name(), text::debug_quoted(text_));
  return std::string(name());
}

Error::Error(ErrorKind kind) : kind_(std::move(kind)) {
  if (backtraces_enabled()) backtrace_ = capture_backtrace();
}

std::string Error::debug() const {
  // Only whether a backtrace exists is shown, never its frames.
  return fmt::format("Error({}, State {{ cause: None, backtrace: {} }})", kind_.debug(),
                     backtrace_ ? "Some(..)" : "None");
}

bool backtraces_enabled() {
  // A function-local static, so it is initialised once, on the first call, without a race; later
  // changes to the variable have no effect.
  static const bool enabled = [] {
    const char* value = std::getenv("CORVANE_BACKTRACE");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
  }();
  return enabled;
}

}  // namespace orvel
