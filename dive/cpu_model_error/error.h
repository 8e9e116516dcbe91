#pragma once
// cpu_model::Error: the one error of every fallible engine operation, a kind
// from a fixed enumeration plus the state that every error carries.

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

namespace cpu_model {

// An input/output failure: a kind and the text it shows.
struct IoError {
  enum class Kind { NotFound, PermissionDenied, UnexpectedEof, InvalidData, Other };
  Kind kind = Kind::Other;
  std::string message;

  // What a read that ends before the bytes it needs reports.
  static IoError unexpected_eof();
  // From an operating-system error number.
  static IoError from_errno(int code);
  // From an error code, the system's or one of ours (a FIFO where a file belongs).
  static IoError from_error_code(std::error_code code);

  const std::string& display() const { return message; }
  std::string debug() const;
  bool operator==(const IoError&) const = default;
};

// A tokenizer error as the engine carries it: its shown text and debug form.
struct OrvelError {
  std::string display;
  std::string debug;
  bool operator==(const OrvelError&) const = default;
};

// The kinds, in their fixed order.
enum class ErrorKind {
  Io,
  Orvel,
  Msg,
  OutOfRange,
  SendError,
  RecvError,
  CpuDoesNotHaveInstructions,
  NotFound,
  WrongChecksum,
  Unrecognized,
};

const char* kind_name(ErrorKind kind);

// The state every error carries: an optional chained cause and an optional
// backtrace, both held as text.
struct ErrorState {
  std::optional<std::string> next_error;
  std::optional<std::string> backtrace;
  std::string debug() const;
};

class Error {
 public:
  // A kind without a payload (OutOfRange, SendError, WrongChecksum, ...).
  explicit Error(ErrorKind kind);
  explicit Error(IoError io);
  explicit Error(OrvelError orvel);
  // A text: the kind Msg.
  static Error msg(std::string text);
  static Error not_found(std::string name);

  ErrorKind kind() const { return kind_; }
  // The I/O error of an Io error.
  const IoError* io() const { return std::get_if<IoError>(&payload_); }
  const OrvelError* orvel() const { return std::get_if<OrvelError>(&payload_); }
  // The text of a Msg error or the name of a NotFound error.
  const std::string* text() const { return std::get_if<std::string>(&payload_); }
  ErrorState& state() { return state_; }
  const ErrorState& state() const { return state_; }

  // The shown text: the payload's text for Io, Orvel and Msg, else the kind's name.
  std::string display() const;
  // "Error(<kind>, State { next_error: None, backtrace: None })", the kind
  // followed for Io, Orvel, Msg and NotFound by its payload in parentheses.
  std::string debug() const;

 private:
  Error(ErrorKind kind, std::variant<std::monostate, IoError, OrvelError, std::string> payload);

  ErrorKind kind_;
  std::variant<std::monostate, IoError, OrvelError, std::string> payload_;
  ErrorState state_;
};

}  // namespace cpu_model
