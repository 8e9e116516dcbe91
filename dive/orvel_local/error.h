#pragma once
// The error of the model download and the engine bridge: a kind, in the
// family's fixed order, with its payload, and the family's state (a chained
// cause, never set here, and a backtrace when backtraces are switched on).

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "base/json/error.h"
#include "base/mock_fs/fs_error.h"
#include "dive/cpu_model_error/error.h"
#include "dive/orvel/error.h"

namespace orvel_local {

// The family's state, shared with the engine's error.
using State = cpu_model::ErrorState;

// The HTTP client's error as the request layer carries it.
struct HttpClientError {
  std::string text;
  std::string debug;
};

struct ErrorParsingServerResponseAsJson {
  std::string response_text;
  std::string error;
};

// The error of the web API request layer.
class ApiRequestError {
 public:
  using Kind = std::variant<HttpClientError, mock_fs::IoError, std::string,
                            ErrorParsingServerResponseAsJson>;
  explicit ApiRequestError(Kind kind);

  const Kind& kind() const { return kind_; }
  const State& state() const { return state_; }
  // Http and Io: their own text; Msg: the text; a reply that is no JSON:
  // the first 100 characters of the reply, quoted, and the reader's message.
  std::string text() const;
  // "Error(" kind ", " state ")".
  std::string debug() const;

 private:
  Kind kind_;
  State state_;
};

enum class LocalErrorKind {
  Io,
  Orvel,
  CpuModel,
  Serde,
  Persist,
  ApiRequest,
  Base64Decode,
  MockFS,
  Msg,
  SendError,
  NoApiKey,
  WrongChecksum,
  CannotReadMetadata,
  MetadataReadFailed,
  UnknownEncryptionDetails,
};

// A temporary file that could not be moved into its place.
struct PersistError {
  mock_fs::IoError io;
  std::filesystem::path file;
};

struct WrongChecksum {
  std::string expected;
  std::string got;
};

class Error {
 public:
  static Error from_msg(std::string text);
  static Error from_io(std::error_code code, std::string custom = {});
  static Error from_base64(std::string text);
  static Error from_fs(mock_fs::FsError error);
  static Error from_cpu_model(cpu_model::Error error);
  static Error from_orvel(orvel::Error error);
  static Error from_json(json::Error error);
  static Error from_persist(PersistError error);
  static Error from_api_request(ApiRequestError error);
  static Error wrong_checksum(std::string expected, std::string got);
  // A kind without a payload (SendError, NoApiKey, CannotReadMetadata, ...).
  static Error of(LocalErrorKind kind);

  LocalErrorKind kind() const { return kind_; }
  const State& state() const { return state_; }
  // The shown text: the payload's text, or the kind's name (WrongChecksum
  // shows neither checksum).
  std::string text() const;
  // The diagnostic form: "Error(" kind with its payload ", " state ")".
  std::string debug() const;
  const std::optional<cpu_model::Error>& cpu_model() const { return cpu_; }
  const std::error_code& io_code() const { return io_.code; }

 private:
  explicit Error(LocalErrorKind kind);

  LocalErrorKind kind_;
  State state_;
  std::string text_;
  mock_fs::IoError io_;
  std::optional<cpu_model::Error> cpu_;
  std::optional<mock_fs::FsError> fs_;
  std::optional<orvel::Error> orvel_;
  std::optional<json::Error> json_;
  std::optional<PersistError> persist_;
  std::optional<ApiRequestError> api_;
  std::optional<WrongChecksum> checksum_;
};

std::string_view kind_name(LocalErrorKind kind);

Error local_error_from_msg(std::string text);
Error local_error_from_io(std::error_code code, std::string custom = {});
Error local_error_from_base64(std::string text);

}  // namespace orvel_local
