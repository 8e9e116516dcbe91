/*
 * Implements the shown and diagnostic texts of ApiRequestError and Error. Every error that goes
 * through a constructor calls fresh_state, so a backtrace is taken when the error is created, if
 * backtraces are on. Each named constructor of Error sets the kind and stores the payload in its
 * optional slot. Most of them also fill text_ from the payload's own text at that point. text()
 * returns text_, except for the payload-free kinds, and debug() combines the kind name, the
 * payload's debug form and the state. The free functions at the end only forward to the named
 * constructors.
 */
#include "dive/orvel_local/error.h"

#include <fmt/format.h>

#include "base/platform/backtrace.h"
#include "base/text/debug_quoted.h"
#include "base/text/utf8.h"

namespace orvel_local {
namespace {

// A new error's state: a backtrace only when backtraces are switched on.
State fresh_state() {
  // A frame without a symbol is written as its address in hex, for example "0x1a2b". Each frame
  // ends with a newline.
  State state;
  if (orvel::backtraces_enabled()) {
    std::string trace;
    for (const auto& frame : platform::capture_backtrace(2)) {
      trace += frame.symbol.empty() ? fmt::format("{:#x}", frame.address) : frame.symbol;
      trace += '\n';
    }
    state.backtrace = std::move(trace);
  }
  return state;
}

// Only the shown text is cut to this length; the debug form keeps the whole reply.
constexpr std::size_t kShownResponseCharacters = 100;

// Counts characters, not bytes: end advances by the sequence length reported at end, and by at
// least one byte so that a zero length cannot stall the loop. The min keeps a sequence cut short
// at the end inside the string. For "héllo" with a count of 2, where 'é' takes two bytes, end
// reaches 3 and the result is "hé".
std::string first_characters(const std::string& text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < count && end < text.size(); ++n) {
    end += std::max<std::size_t>(1, text::utf8_sequence_length(text, end));
  }
  return text.substr(0, std::min(end, text.size()));
}

struct ApiKindText {
  std::string operator()(const HttpClientError& e) const { return e.text; }
  std::string operator()(const mock_fs::IoError& e) const { return e.text(); }
  std::string operator()(const std::string& e) const { return e; }
  std::string operator()(const ErrorParsingServerResponseAsJson& e) const {
    return "error parsing server response as json: response started with " +
           text::debug_quoted(first_characters(e.response_text, kShownResponseCharacters)) +
           "; the error was: " + e.error;
  }
};

struct ApiKindDebug {
  std::string operator()(const HttpClientError& e) const { return "Http(" + e.debug + ")"; }
  std::string operator()(const mock_fs::IoError& e) const { return "Io(" + e.debug() + ")"; }
  std::string operator()(const std::string& e) const {
    return "Msg(" + text::debug_quoted(e) + ")";
  }
  std::string operator()(const ErrorParsingServerResponseAsJson& e) const {
    return "ErrorParsingServerResponseAsJson { response_text: " +
           text::debug_quoted(e.response_text) + ", error: " + text::debug_quoted(e.error) + " }";
  }
};

}  // namespace

// The state is captured here, so the backtrace shows where the request error was built.
ApiRequestError::ApiRequestError(Kind kind) : kind_(std::move(kind)), state_(fresh_state()) {}

std::string ApiRequestError::text() const {
  return std::visit(ApiKindText{}, kind_);
}

std::string ApiRequestError::debug() const {
  return "Error(" + std::visit(ApiKindDebug{}, kind_) + ", " + state_.debug() + ")";
}

// Every enumerator has a case, so "Unknown" appears only for a value cast in from outside the
// enum.
std::string_view kind_name(LocalErrorKind kind) {
  switch (kind) {
    case LocalErrorKind::Io: return "Io";
    case LocalErrorKind::Orvel: return "Orvel";
    case LocalErrorKind::CpuModel: return "CpuModel";
    case LocalErrorKind::Serde: return "Serde";
    case LocalErrorKind::Persist: return "Persist";
    case LocalErrorKind::ApiRequest: return "ApiRequest";
    case LocalErrorKind::Base64Decode: return "Base64Decode";
    case LocalErrorKind::MockFS: return "MockFS";
    case LocalErrorKind::Msg: return "Msg";
    case LocalErrorKind::SendError: return "SendError";
    case LocalErrorKind::NoApiKey: return "NoApiKey";
    case LocalErrorKind::WrongChecksum: return "WrongChecksum";
    case LocalErrorKind::CannotReadMetadata: return "CannotReadMetadata";
    case LocalErrorKind::MetadataReadFailed: return "MetadataReadFailed";
    case LocalErrorKind::UnknownEncryptionDetails: return "UnknownEncryptionDetails";
  }
  return "Unknown";
}

Error::Error(LocalErrorKind kind) : kind_(kind), state_(fresh_state()) {}

Error Error::from_msg(std::string text) {
  Error e(LocalErrorKind::Msg);
  e.text_ = std::move(text);
  return e;
}

// text_ is taken from the IoError when the error is built, so text() needs no payload of its own
// for Io.
Error Error::from_io(std::error_code code, std::string custom) {
  Error e(LocalErrorKind::Io);
  e.io_ = mock_fs::IoError{code, std::move(custom)};
  e.text_ = e.io_.text();
  return e;
}

Error Error::from_base64(std::string text) {
  Error e(LocalErrorKind::Base64Decode);
  e.text_ = std::move(text);
  return e;
}

Error Error::from_fs(mock_fs::FsError error) {
  Error e(LocalErrorKind::MockFS);
  e.text_ = error.display();
  e.fs_ = std::move(error);
  return e;
}

Error Error::from_cpu_model(cpu_model::Error error) {
  Error e(LocalErrorKind::CpuModel);
  e.text_ = error.display();
  e.cpu_ = std::move(error);
  return e;
}

Error Error::from_orvel(orvel::Error error) {
  Error e(LocalErrorKind::Orvel);
  e.text_ = error.display();
  e.orvel_ = std::move(error);
  return e;
}

Error Error::from_json(json::Error error) {
  Error e(LocalErrorKind::Serde);
  e.text_ = error.text();
  e.json_ = std::move(error);
  return e;
}

// The shown and debug forms carry only the I/O error; the stored file path is printed by neither.
Error Error::from_persist(PersistError error) {
  Error e(LocalErrorKind::Persist);
  e.text_ = "failed to persist temporary file: " + error.io.text();
  e.persist_ = std::move(error);
  return e;
}

Error Error::from_api_request(ApiRequestError error) {
  Error e(LocalErrorKind::ApiRequest);
  e.text_ = error.text();
  e.api_ = std::move(error);
  return e;
}

// Leaves text_ empty on purpose, because text() shows only the kind name for WrongChecksum.
Error Error::wrong_checksum(std::string expected, std::string got) {
  Error e(LocalErrorKind::WrongChecksum);
  e.checksum_ = WrongChecksum{std::move(expected), std::move(got)};
  return e;
}

Error Error::of(LocalErrorKind kind) {
  return Error(kind);
}

// A payload kind built through of() has an empty text_, so its shown text is empty.
std::string Error::text() const {
  switch (kind_) {
    case LocalErrorKind::SendError:
    case LocalErrorKind::NoApiKey:
    case LocalErrorKind::WrongChecksum:
    case LocalErrorKind::CannotReadMetadata:
    case LocalErrorKind::MetadataReadFailed:
    case LocalErrorKind::UnknownEncryptionDetails: return std::string(kind_name(kind_));
    default: return text_;
  }
}

// Most payloads appear in parentheses, for example from_msg("x") gives Error(Msg("x"), state).
// WrongChecksum uses braces. A kind whose optional slot is empty, such as one built through of(),
// prints only its name.
std::string Error::debug() const {
  std::string payload;
  switch (kind_) {
    case LocalErrorKind::Io: payload = "(" + io_.debug() + ")"; break;
    case LocalErrorKind::Orvel:
      if (orvel_) payload = "(" + orvel_->debug() + ")";
      break;
    case LocalErrorKind::CpuModel:
      if (cpu_) payload = "(" + cpu_->debug() + ")";
      break;
    case LocalErrorKind::Serde:
      if (json_) payload = "(" + json_->debug() + ")";
      break;
    case LocalErrorKind::Persist:
      if (persist_) payload = "(PersistError(" + persist_->io.debug() + "))";
      break;
    case LocalErrorKind::ApiRequest:
      if (api_) payload = "(" + api_->debug() + ")";
      break;
    case LocalErrorKind::MockFS:
      if (fs_) payload = "(" + fs_->debug() + ")";
      break;
    case LocalErrorKind::Msg:
    case LocalErrorKind::Base64Decode: payload = "(" + text::debug_quoted(text_) + ")"; break;
    case LocalErrorKind::WrongChecksum:
      if (checksum_) {
        payload = " { expected: " + text::debug_quoted(checksum_->expected) +
                  ", got: " + text::debug_quoted(checksum_->got) + " }";
      }
      break;
    default: break;
  }
  return fmt::format("Error({}{}, {})", kind_name(kind_), payload, state_.debug());
}

// These free forms forward unchanged to Error's named constructors.
Error local_error_from_msg(std::string text) {
  return Error::from_msg(std::move(text));
}

Error local_error_from_io(std::error_code code, std::string custom) {
  return Error::from_io(code, std::move(custom));
}

Error local_error_from_base64(std::string text) {
  return Error::from_base64(std::move(text));
}

}  // namespace orvel_local
