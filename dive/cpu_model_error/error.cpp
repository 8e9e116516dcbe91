/*
 * Turns engine errors into text. An Error pairs a kind with at most one payload (an IoError, an
 * OrvelError or a string) and carries an ErrorState. display() and debug() read that payload
 * through the helpers below. An IoError comes either from a fixed end-of-input message or from a
 * system error code, mapped onto one of three kinds with the platform's text.
 */
#include "dive/cpu_model_error/error.h"

#include "base/platform/os_error.h"
#include "base/text/debug_quoted.h"

namespace cpu_model {
namespace {

// Texts inside debug forms.
std::string quoted(const std::string& text) {
  return text::debug_quoted(text);
}

// Names each kind. The return after the switch covers a value outside the listed enumerators,
// which a cast can produce.
const char* io_kind_name(IoError::Kind kind) {
  switch (kind) {
    case IoError::Kind::NotFound: return "NotFound";
    case IoError::Kind::PermissionDenied: return "PermissionDenied";
    case IoError::Kind::UnexpectedEof: return "UnexpectedEof";
    case IoError::Kind::InvalidData: return "InvalidData";
    case IoError::Kind::Other: return "Other";
  }
  return "Other";
}

// Renders the optional as Some("cause") when set and None when empty.
std::string optional_debug(const std::optional<std::string>& value) {
  return value ? "Some(" + quoted(*value) + ")" : "None";
}

}  // namespace

IoError IoError::unexpected_eof() {
  return {Kind::UnexpectedEof, "failed to fill whole buffer"};
}

IoError IoError::from_errno(int code) {
  return from_error_code({code, std::system_category()});
}

IoError IoError::from_error_code(std::error_code code) {
  // Compares against portable conditions, not raw numbers. No-such-file gives NotFound, either
  // permission condition gives PermissionDenied, and anything else gives Other.
  Kind kind = code == std::errc::no_such_file_or_directory ? Kind::NotFound
              : (code == std::errc::permission_denied || code == std::errc::operation_not_permitted)
                  ? Kind::PermissionDenied
                  : Kind::Other;
  return {kind, platform::os_error_text(code)};
}

std::string IoError::debug() const {
  return std::string("IoError { kind: ") + io_kind_name(kind) + ", message: " + quoted(message) +
         " }";
}

const char* kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Io: return "Io";
    case ErrorKind::Orvel: return "Orvel";
    case ErrorKind::Msg: return "Msg";
    case ErrorKind::OutOfRange: return "OutOfRange";
    case ErrorKind::SendError: return "SendError";
    case ErrorKind::RecvError: return "RecvError";
    case ErrorKind::CpuDoesNotHaveInstructions: return "CpuDoesNotHaveInstructions";
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::WrongChecksum: return "WrongChecksum";
    case ErrorKind::Unrecognized: return "Unrecognized";
  }
  return "Unrecognized";
}

std::string ErrorState::debug() const {
  return "State { next_error: " + optional_debug(next_error) +
         ", backtrace: " + optional_debug(backtrace) + " }";
}

// The public constructors and factories are the only callers, so the kind matches the payload
// alternative that display() and debug() dereference.
Error::Error(ErrorKind kind, std::variant<std::monostate, IoError, OrvelError, std::string> payload)
    : kind_(kind), payload_(std::move(payload)) {}

Error::Error(ErrorKind kind) : Error(kind, std::monostate{}) {}
Error::Error(IoError io) : Error(ErrorKind::Io, std::move(io)) {}
Error::Error(OrvelError orvel) : Error(ErrorKind::Orvel, std::move(orvel)) {}
Error Error::msg(std::string text) {
  return Error(ErrorKind::Msg, std::move(text));
}
Error Error::not_found(std::string name) {
  return Error(ErrorKind::NotFound, std::move(name));
}

// The payload is read without a null check because the constructors pair Io, Orvel and Msg with
// their payloads. NotFound falls to the default and shows only its kind name.
std::string Error::display() const {
  switch (kind_) {
    case ErrorKind::Io: return io()->display();
    case ErrorKind::Orvel: return orvel()->display;
    case ErrorKind::Msg: return *text();
    default: return kind_name(kind_);
  }
}

std::string Error::debug() const {
  std::string kind = kind_name(kind_);
  switch (kind_) {
    case ErrorKind::Io: kind += "(" + io()->debug() + ")"; break;
    case ErrorKind::Orvel: kind += "(" + orvel()->debug + ")"; break;
    case ErrorKind::Msg:
    // Msg and NotFound both hold a string, so both print it quoted, e.g.
    // NotFound("vars/model/wne").
    case ErrorKind::NotFound: kind += "(" + quoted(*text()) + ")"; break;
    default: break;
  }
  return "Error(" + kind + ", " + state_.debug() + ")";
}

}  // namespace cpu_model
