#pragma once
// model_file_protocol::Error: what reading a model file's header can fail with.

#include <cstdint>
#include <string>
#include <vector>

#include "dive/cpu_model_error/error.h"

namespace model_file_protocol {

struct Error {
  enum class Kind {
    MagicVersionMismatch,
    // Part of the enumeration; the reader never produces it.
    InvalidMagicVersion,
    FileGuardPoisoned,
    Io,
    Serde,
    StringUtf8Error,
    ParseIntError,
  };
  Kind kind;
  // The I/O error of Io.
  cpu_model::IoError io;
  // The JSON, UTF-8 or number error's text.
  std::string text;
  // The bytes that were not UTF-8.
  std::vector<std::uint8_t> bytes;

  static Error of(Kind kind) { return {kind, {}, {}, {}}; }
  static Error from_io(cpu_model::IoError io) { return {Kind::Io, std::move(io), {}, {}}; }
  static Error serde(std::string text) { return {Kind::Serde, {}, std::move(text), {}}; }
  static Error parse_int(std::string text) {
    return {Kind::ParseIntError, {}, std::move(text), {}};
  }

  std::string display() const;
};

}  // namespace model_file_protocol
