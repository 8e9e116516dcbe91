/*
 * Reads model-file bytes through the ByteReader interface. read_exact and expect_end work on any
 * reader by looping on, or probing, its read. ModelFile adapts a stdio stream to that interface;
 * it records the file size at open so that remaining can be answered, and it supports moving back
 * to offset 0. A ModelFile owns its FILE, and moves hand the FILE on so that only the last holder
 * closes it.
 */
#include "dive/model_file_protocol/byte_reader.h"

#include <cerrno>
#include <utility>

#include "base/platform/files.h"

namespace model_file_protocol {

std::expected<void, cpu_model::IoError> read_exact(ByteReader& reader,
                                                   std::span<std::uint8_t> out) {
  // read may return fewer bytes than asked, so the span is narrowed and read again; on failure out
  // may already be partly filled.
  while (!out.empty()) {
    auto n = reader.read(out);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(cpu_model::IoError::unexpected_eof());
    out = out.subspan(*n);
  }
  return {};
}

std::expected<void, cpu_model::IoError> expect_end(ByteReader& reader) {
  std::uint8_t extra = 0;
  auto n = reader.read(std::span(&extra, 1));
  if (!n) return std::unexpected(n.error());
  if (*n != 0) {
    return std::unexpected(
        cpu_model::IoError{cpu_model::IoError::Kind::InvalidData, "bytes after the last tensor"});
  }
  return {};
}

std::expected<ModelFile, cpu_model::IoError> ModelFile::open(const std::filesystem::path& path) {
  auto opened = platform::open_read_stream(path);
  if (!opened) return std::unexpected(cpu_model::IoError::from_error_code(opened.error()));
  std::FILE* f = *opened;
  // setvbuf has to come before any other operation on the stream.
  std::setvbuf(f, nullptr, _IOFBF, 8192);
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  // The FILE is closed here because no ModelFile owns it yet.
  if (ec) {
    std::fclose(f);
    return std::unexpected(cpu_model::IoError::from_error_code(ec));
  }
  return ModelFile(f, size);
}

ModelFile::ModelFile(ModelFile&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), size_(other.size_) {}

ModelFile::~ModelFile() {
  if (file_ != nullptr) std::fclose(file_);
}

std::expected<std::size_t, cpu_model::IoError> ModelFile::read(std::span<std::uint8_t> out) {
  std::size_t n = std::fread(out.data(), 1, out.size(), file_);
  // errno may be 0 after a failed fread, in which case EIO is reported. Clearing the error flag
  // lets later reads and rewinds proceed.
  if (n == 0 && std::ferror(file_)) {
    int code = errno ? errno : EIO;
    std::clearerr(file_);
    return std::unexpected(cpu_model::IoError::from_errno(code));
  }
  return n;
}

std::optional<std::uint64_t> ModelFile::remaining() const {
  auto at = ftello(file_);
  if (at < 0) return std::nullopt;
  auto pos = static_cast<std::uint64_t>(at);
  // The position is compared with the size taken at open; a position past that size gives 0
  // instead of wrapping.
  return pos >= size_ ? 0 : size_ - pos;
}

bool ModelFile::rewind() {
  // A successful fseek also clears the end-of-file indicator, so reads after a rewind start
  // afresh.
  return std::fseek(file_, 0, SEEK_SET) == 0;
}

}  // namespace model_file_protocol
