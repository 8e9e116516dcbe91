#pragma once
// The byte sources that the model-file reader works on: a small reader
// interface, and the model file itself behind an 8,192-byte buffer.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>

#include "dive/cpu_model_error/error.h"

namespace model_file_protocol {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to out.size() bytes; 0 means the end of the data.
  virtual std::expected<std::size_t, cpu_model::IoError> read(std::span<std::uint8_t> out) = 0;
  // Bytes left before the end, when the source knows it.
  virtual std::optional<std::uint64_t> remaining() const { return std::nullopt; }
};

// A reader that can go back to its first byte.
class RewindableReader : public ByteReader {
 public:
  // False when the position could not be moved.
  virtual bool rewind() = 0;
};

// Fills all of out, or fails: an early end is "failed to fill whole buffer".
std::expected<void, cpu_model::IoError> read_exact(ByteReader& reader, std::span<std::uint8_t> out);

// Succeeds when the data ends here; a byte more is InvalidData "bytes after
// the last tensor".
std::expected<void, cpu_model::IoError> expect_end(ByteReader& reader);

// A file opened for reading (close-on-exec), buffered with 8,192 bytes;
// larger reads go straight into the caller's memory.
class ModelFile : public RewindableReader {
 public:
  static std::expected<ModelFile, cpu_model::IoError> open(const std::filesystem::path& path);
  ModelFile(ModelFile&& other) noexcept;
  ModelFile& operator=(ModelFile&&) = delete;
  ~ModelFile() override;

  std::expected<std::size_t, cpu_model::IoError> read(std::span<std::uint8_t> out) override;
  std::optional<std::uint64_t> remaining() const override;
  bool rewind() override;

 private:
  ModelFile(std::FILE* file, std::uint64_t size) : file_(file), size_(size) {}
  std::FILE* file_;
  std::uint64_t size_;
};

}  // namespace model_file_protocol
