#pragma once
// The optional header in front of a model file's tensors: a scrambled magic
// version field, a scrambled length field and a scrambled JSON text naming
// the model's languages and display name.
//
//   offset 0   10 bytes  magic version, decimal 3233726191, zero-padded
//   offset 10  10 bytes  header length N, decimal, zero-padded
//   offset 20  N bytes   header text: a ModelHeader, or in the older form a
//                        bare Languages record

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dive/model_file_protocol/byte_reader.h"
#include "dive/model_file_protocol/error.h"

namespace model_file_protocol {

inline constexpr std::uint64_t kMagicVersion = 3233726191;  // 0xC0BEBEEF
inline constexpr std::size_t kHeaderFieldBytes = 10;
// A header names a few dozen languages and a display name; a length field
// beyond this is a corrupt file, refused before anything is allocated.
inline constexpr std::uint64_t kMaxHeaderLength = 16 << 20;

struct Languages {
  std::vector<std::string> entries;
  bool operator==(const Languages&) const = default;
};

struct ModelHeader {
  std::optional<Languages> languages;
  std::optional<std::string> display_name;
  bool operator==(const ModelHeader&) const = default;
};

// The 29 language names of a model whose file names none; position = id.
std::vector<std::string> default_language_mapping();

// Strict decoding of the header texts (JSON errors as text).
std::expected<ModelHeader, std::string> parse_model_header(std::string_view text);
std::expected<Languages, std::string> parse_languages_header(std::string_view text);

// Reads one 10-byte numeric field: UTF-8, unscrambled, leading "0"s dropped,
// the rest an unsigned decimal with at most one leading "+".
std::expected<std::uint64_t, Error> read_scrambled_header_field(ByteReader& reader);

// The 10 scrambled characters of a numeric field (value below 10^10).
std::string encode_header_field(std::uint64_t value);

// The open model file while its header is read: every attempt starts at
// offset 0, and a failed attempt moves back there. A file whose position
// cannot be moved is poisoned for good.
class FileGuard {
 public:
  explicit FileGuard(std::unique_ptr<RewindableReader> file) : file_(std::move(file)) {}

  template <typename T>
  std::expected<T, Error> attempt(
      const std::function<std::expected<T, Error>(RewindableReader&)>& step) {
    if (poisoned_ || !file_->rewind()) {
      poisoned_ = true;
      return std::unexpected(Error::of(Error::Kind::FileGuardPoisoned));
    }
    auto result = step(*file_);
    if (!result) {
      log_failed_attempt(result.error());
      if (!file_->rewind()) poisoned_ = true;
    }
    return result;
  }

  bool poisoned() const { return poisoned_; }
  // Hands the file back for the tensor reads; a poisoned guard stops the thread.
  std::unique_ptr<RewindableReader> into_file();

 private:
  static void log_failed_attempt(const Error& error);
  std::unique_ptr<RewindableReader> file_;
  bool poisoned_ = false;
};

// One attempt's step: magic field, length field, header text as a ModelHeader
// (or as a Languages record). Leaves the position behind the text.
std::expected<ModelHeader, Error> read_header_record(ByteReader& reader);
std::expected<Languages, Error> read_languages_record(ByteReader& reader);

// The header of a current file, or of the older form when the current form
// names neither languages nor a display name; with neither readable the
// position is back at offset 0 and the header has neither field.
std::expected<ModelHeader, Error> read_model_header(FileGuard& guard);

}  // namespace model_file_protocol
