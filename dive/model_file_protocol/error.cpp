#include "dive/model_file_protocol/error.h"

namespace model_file_protocol {

// Turns an Error into its message: fixed texts for the guard and magic kinds, the I/O error's
// message for Io, and the stored text for the JSON, UTF-8 and number kinds.
std::string Error::display() const {
  switch (kind) {
    case Kind::MagicVersionMismatch: return "Magic version mismatch";
    case Kind::InvalidMagicVersion: return "Given magic version is invalid";
    case Kind::FileGuardPoisoned: return "Guard is poisoned - Can not use the file again.";
    case Kind::Io: return io.display();
    case Kind::Serde:
    case Kind::StringUtf8Error:
    case Kind::ParseIntError: return text;
  }
  return text;
}

}  // namespace model_file_protocol
