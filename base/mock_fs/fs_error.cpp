/*
 * Builds and renders file-system errors. The static factories each set a kind plus only the fields
 * that kind uses. display gives the user-facing text, and debug gives a structured
 * "Error(Kind(payload), State { backtrace: None })" form. kind_name spells each kind, and both
 * renderers reuse it. IoError supplies the nested text and debug form for the Io and AtomicWrites
 * kinds, and format_fs_error is display under a free-function name.
 */
#include "base/mock_fs/fs_error.h"

#include <fmt/format.h>

#include "base/text/debug_quoted.h"

namespace mock_fs {
namespace {

using text::debug_quoted;

// Renders an optional count as Some(n) or None; debug uses it for the error length of a UTF-8
// error.
std::string optional_debug(const std::optional<size_t>& value) {
  return value ? fmt::format("Some({})", *value) : "None";
}

}  // namespace

std::string IoError::text() const {
  // An empty custom text falls back to the error code's own message.
  return custom.empty() ? code.message() : custom;
}

std::string IoError::debug() const {
  // A custom text always wins, even over a code that carries an OS error.
  if (!custom.empty()) return fmt::format("Custom {{ error: {} }}", debug_quoted(custom));
  // The category decides the form: system and generic codes show their numeric value, as in Os {
  // code: 13, message: "Permission denied" }, and any other category becomes a Custom form holding
  // the code's message.
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return fmt::format("Os {{ code: {}, message: {} }}", code.value(),
                       debug_quoted(code.message()));
  }
  return fmt::format("Custom {{ error: {} }}", debug_quoted(code.message()));
}

FsError FsError::from_io(std::error_code code, std::string custom) {
  // Starts from the defaults (kind Msg, stage Machinery, empty fields) and sets only what the Io
  // kind reads.
  FsError e;
  e.kind = FsErrorKind::Io;
  e.io = IoError{code, std::move(custom)};
  return e;
}

FsError FsError::msg(std::string text) {
  FsError e;
  e.kind = FsErrorKind::Msg;
  e.text = std::move(text);
  return e;
}

// Used for kinds with no payload, or for kinds whose fields the caller fills in afterwards, as the
// tests do for UnexpectedExeDir and MockedFileNotPresent.
FsError FsError::of(FsErrorKind kind) {
  FsError e;
  e.kind = kind;
  return e;
}

FsError FsError::atomic(AtomicWriteStage stage, IoError io) {
  FsError e;
  e.kind = FsErrorKind::AtomicWrites;
  e.stage = stage;
  e.io = std::move(io);
  return e;
}

// The raw bytes are kept so debug can report their length next to the position of the first bad
// sequence.
FsError FsError::invalid_utf8(std::string bytes, text::Utf8Error error) {
  FsError e;
  e.kind = FsErrorKind::Utf8;
  e.bytes = std::move(bytes);
  e.utf8 = error;
  return e;
}

std::string_view kind_name(FsErrorKind kind) {
  switch (kind) {
    case FsErrorKind::Io: return "Io";
    case FsErrorKind::Utf8: return "Utf8";
    case FsErrorKind::AtomicWrites: return "AtomicWrites";
    case FsErrorKind::Msg: return "Msg";
    case FsErrorKind::UnexpectedExeDir: return "UnexpectedExeDir";
    case FsErrorKind::NoParent: return "NoParent";
    case FsErrorKind::NoConfigDir: return "NoConfigDir";
    case FsErrorKind::NoDataDir: return "NoDataDir";
    case FsErrorKind::NoHomeDir: return "NoHomeDir";
    case FsErrorKind::MockedFileNotPresent: return "MockedFileNotPresent";
    case FsErrorKind::NoMockedModificationTime: return "NoMockedModificationTime";
    case FsErrorKind::AtomicWritesNotAllowed: return "AtomicWritesNotAllowed";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer; it falls
  // back to the default kind's name.
  return "Msg";
}

std::string FsError::display() const {
  switch (kind) {
    case FsErrorKind::Io:
    // Both kinds show only the IoError text, so an atomic-write failure reads like a plain I/O
    // failure; the stage appears only in debug.
    case FsErrorKind::AtomicWrites: return io.text();
    case FsErrorKind::Utf8: return text::describe(utf8);
    case FsErrorKind::Msg: return text;
    case FsErrorKind::UnexpectedExeDir:
      return fmt::format(
          "expected a directory named {} but found a directory named {} (full path: {})", text,
          found.string(), full_path.string());
    case FsErrorKind::NoParent: return "could not get parent directory";
    case FsErrorKind::MockedFileNotPresent: return "file does not exist: " + path.string();
    case FsErrorKind::AtomicWritesNotAllowed:
      return "Cannot make atomic writes after the application signaled exit";
    case FsErrorKind::NoConfigDir:
    case FsErrorKind::NoDataDir:
    case FsErrorKind::NoHomeDir:
    // These four kinds have no payload and display their bare kind name, for example "NoHomeDir".
    case FsErrorKind::NoMockedModificationTime: return std::string(kind_name(kind));
  }
  return text;
}

std::string FsError::debug() const {
  std::string payload;
  switch (kind) {
    case FsErrorKind::Io: payload = "(" + io.debug() + ")"; break;
    case FsErrorKind::AtomicWrites:
      // The stage is nested inside the kind, as in AtomicWrites(WriteContent(Os { code: 28, ...
      // })).
      payload =
          fmt::format("({}({}))", stage == AtomicWriteStage::Content ? "WriteContent" : "Machinery",
                      io.debug());
      break;
    case FsErrorKind::Utf8:
      // Only the byte count is shown, never the bytes themselves.
      payload = fmt::format("(Utf8Error {{ bytes_len: {}, valid_up_to: {}, error_len: {} }})",
                            bytes.size(), utf8.valid_up_to, optional_debug(utf8.error_len));
      break;
    case FsErrorKind::Msg: payload = "(" + debug_quoted(text) + ")"; break;
    case FsErrorKind::UnexpectedExeDir:
      payload = fmt::format("({}, {}, {})", debug_quoted(text), debug_quoted(found.string()),
                            debug_quoted(full_path.string()));
      break;
    case FsErrorKind::MockedFileNotPresent:
      payload = "(" + debug_quoted(path.string()) + ")";
      break;
    // Kinds without a payload, NoParent among them, print as a bare name: "Error(NoParent, State {
    // backtrace: None })".
    default: break;
  }
  return fmt::format("Error({}{}, State {{ backtrace: None }})", kind_name(kind), payload);
}

std::string format_fs_error(const FsError& error) {
  return error.display();
}

}  // namespace mock_fs
