#include "dive/orvel_local/error.h"

#include <fmt/format.h>

namespace orvel_local {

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

Error Error::from_msg(std::string text) {
  Error e(LocalErrorKind::Msg);
  e.text_ = std::move(text);
  return e;
}

Error Error::from_io(std::error_code code, std::string custom) {
  Error e(LocalErrorKind::Io);
  e.io_ = code;
  e.text_ = custom.empty() ? mock_fs::IoError{code, {}}.text() : std::move(custom);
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

Error Error::of(LocalErrorKind kind) {
  return Error(kind);
}

std::string Error::text() const {
  return text_.empty() ? std::string(kind_name(kind_)) : text_;
}

std::string Error::debug() const {
  std::string payload;
  switch (kind_) {
    case LocalErrorKind::CpuModel: payload = fmt::format("({})", cpu_->debug()); break;
    case LocalErrorKind::MockFS: payload = fmt::format("({})", fs_->debug()); break;
    case LocalErrorKind::Io:
      payload = fmt::format("({})", mock_fs::IoError{io_, {}}.debug());
      break;
    case LocalErrorKind::Msg:
    case LocalErrorKind::Base64Decode: payload = fmt::format("(\"{}\")", text_); break;
    default: break;
  }
  return fmt::format("Error({}{})", kind_name(kind_), payload);
}

}  // namespace orvel_local
