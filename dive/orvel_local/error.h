#pragma once
// The error of the model download and the engine bridge: a kind, in the
// family's fixed order, with its payload. Only the kinds that the download
// raises carry their payloads here so far.

#include <optional>
#include <string>
#include <system_error>

#include "base/mock_fs/fs_error.h"
#include "dive/cpu_model_error/error.h"

namespace orvel_local {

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

class Error {
 public:
  static Error from_msg(std::string text);
  static Error from_io(std::error_code code, std::string custom = {});
  static Error from_base64(std::string text);
  static Error from_fs(mock_fs::FsError error);
  static Error from_cpu_model(cpu_model::Error error);
  static Error of(LocalErrorKind kind);

  LocalErrorKind kind() const { return kind_; }
  // The shown text: the payload's text, or the kind's name for a unit kind.
  std::string text() const;
  // The diagnostic form: "Error(" kind with payload ")".
  std::string debug() const;
  const std::optional<cpu_model::Error>& cpu_model() const { return cpu_; }
  const std::error_code& io_code() const { return io_; }

 private:
  explicit Error(LocalErrorKind kind) : kind_(kind) {}
  LocalErrorKind kind_;
  std::string text_;
  std::error_code io_;
  std::optional<cpu_model::Error> cpu_;
  std::optional<mock_fs::FsError> fs_;
};

std::string_view kind_name(LocalErrorKind kind);

}  // namespace orvel_local
