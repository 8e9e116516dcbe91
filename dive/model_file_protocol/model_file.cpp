/*
 * Loads a model file by first reading the optional header and its language list, then reading the
 * tensors of a parameter list, in order, into zeroed aligned fp16 buffers while continuing a zlib
 * CRC-32 over their bytes, and finally comparing that CRC with the model hash read as hexadecimal.
 * read_model_start must run before any tensor is read, because it hands back the reader positioned
 * after the header. load_model_file opens a path, and read_model_file supplies the built-in tensor
 * list for a model size. Open failures are of kind Io; read and checksum failures are wrapped as
 * CpuModel errors.
 */
#include "dive/model_file_protocol/model_file.h"

#include <zlib.h>

#include <chrono>

#include "base/log/log.h"
#include "dive/model_file_protocol/text_parse.h"
#include "shared/orvel_protocol/meta_data_loader.h"

namespace model_file_protocol {
namespace {

constexpr const char* kFormatTarget = "cpu_model::model_format";

// The IoError member stays default, so display() goes through cpu_model for these errors.
LoadError engine_error(cpu_model::Error error) {
  return {LoadError::Kind::CpuModel, {}, std::move(error)};
}

}  // namespace

std::uint32_t crc_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  // zlib takes lengths as unsigned int: feed large tensors in pieces.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  while (!bytes.empty()) {
    // Pieces of 2^30 bytes keep each length within zlib's uInt; for example, a 3 GiB span is fed
    // in three calls, each continuing the previous CRC.
    std::size_t n = std::min(bytes.size(), kPiece);
    crc = static_cast<std::uint32_t>(crc32(crc, bytes.data(), static_cast<uInt>(n)));
    bytes = bytes.subspan(n);
  }
  return crc;
}

std::expected<std::shared_ptr<const Tensor>, cpu_model::Error> LoadedModelFile::get(
    std::string_view name) const {
  // The map is keyed by std::string with its default hash, so the view is copied into a key for
  // the lookup.
  auto it = tensors_.find(std::string(name));
  if (it == tensors_.end()) return std::unexpected(cpu_model::Error::not_found(std::string(name)));
  return it->second;
}

std::string LoadError::display() const {
  // Any non-Io error is assumed to carry a cpu_model value, as every CpuModel error built here
  // does.
  return kind == Kind::Io ? io.display() : cpu_model->display();
}

std::expected<std::uint64_t, std::string> parse_model_hash(std::string_view hash) {
  return parse_u64(hash, 16);
}

ModelStart read_model_start(std::unique_ptr<RewindableReader> file) {
  FileGuard guard(std::move(file));
  ModelHeader header;
  // A failed header read is only logged at Debug and the load goes on with a default header, so
  // the checksum decides whether the file is accepted.
  if (auto read = read_model_header(guard)) {
    header = std::move(*read);
  } else {
    CV_DEBUG(kFormatTarget, "Failed to read header from model file: {}", read.error().display());
  }
  std::shared_ptr<const std::vector<std::string>> languages;
  // The INFO fallback is logged here once per load, which the tests assert line by line.
  if (header.languages) {
    languages = std::make_shared<const std::vector<std::string>>(header.languages->entries);
  } else {
    CV_INFO(kFormatTarget, "No language mapping provided - falling back to default");
    languages = std::make_shared<const std::vector<std::string>>(default_language_mapping());
  }
  return {std::move(header), std::move(languages), guard.into_file()};
}

std::expected<void, LoadError> check_model_hash(std::string_view model_hash, std::uint32_t crc) {
  auto expected = parse_model_hash(model_hash);
  if (!expected) {
    CV_ERROR(kFormatTarget, "Failed to convert model_hash ({}) to number {}", model_hash,
             expected.error());
    // A hash that is no number matches no file (never a file whose CRC is 0).
    return std::unexpected(engine_error(cpu_model::Error(cpu_model::ErrorKind::WrongChecksum)));
  }
  if (*expected != crc) {
    return std::unexpected(engine_error(cpu_model::Error(cpu_model::ErrorKind::WrongChecksum)));
  }
  return {};
}

std::expected<LoadedModelFile, LoadError> load_model(
    std::unique_ptr<RewindableReader> file, std::span<const orvel_protocol::ModelParam> params,
    std::string_view model_hash) {
  auto [header, languages, reader] = read_model_start(std::move(file));
  // crc32 with a null buffer returns zlib's starting value for a new CRC.
  std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  std::unordered_map<std::string, std::shared_ptr<const Tensor>> tensors;
  for (const auto& param : params) {
    // n elements need 2n bytes, so n is compared with half the remaining bytes; with 5 bytes left,
    // n = 3 fails (3 > 2) before allocation, while n = 2 passes.
    std::uint64_t n = param.element_count();
    // A file too short for this tensor fails before its buffer is allocated.
    if (auto left = reader->remaining(); left && (n > *left / 2)) {
      return std::unexpected(engine_error(cpu_model::Error(cpu_model::IoError::unexpected_eof())));
    }
    // The buffer is zeroed and aligned; the read fills it in place through the byte view below.
    auto data = aligned::AlignedVec<f16>::zeroed(n);
    std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(data.data()), n * sizeof(f16));
    // A short file fails here as an Io engine error ("failed to fill whole buffer").
    if (auto read = read_exact(*reader, bytes); !read) {
      return std::unexpected(engine_error(cpu_model::Error(read.error())));
    }
    // Only tensor bytes enter the CRC, so files with different headers over the same tensors share
    // one hash.
    crc = crc_update(crc, bytes);
    auto dims = std::make_shared<const std::vector<std::uint64_t>>(param.dims);
    // A repeated name replaces the earlier tensor, but both tensors are still read and
    // checksummed.
    tensors[param.name] =
        std::make_shared<const FileTensor>(std::move(dims), aligned::share(std::move(data)));
  }

  // The hash is checked only after every tensor is read; bytes after the last tensor are neither
  // read nor summed.
  if (auto matches = check_model_hash(model_hash, crc); !matches) {
    return std::unexpected(matches.error());
  }
  return LoadedModelFile(std::move(header), std::move(tensors), std::move(languages));
}

std::expected<LoadedModelFile, LoadError> load_model_file(
    const std::filesystem::path& path, std::span<const orvel_protocol::ModelParam> params,
    std::string_view model_hash) {
  auto file = ModelFile::open(path);
  // An open failure keeps the IoError and leaves cpu_model empty.
  if (!file) return std::unexpected(LoadError{LoadError::Kind::Io, file.error(), std::nullopt});
  return load_model(std::make_unique<ModelFile>(std::move(*file)), params, model_hash);
}

std::expected<LoadedModelFile, LoadError> read_model_file(const std::filesystem::path& path,
                                                          orvel_protocol::ModelSize size,
                                                          std::string_view model_hash) {
  auto start = std::chrono::steady_clock::now();
  auto metadata =
      orvel_protocol::meta_data_loader::builtin_model_metadata(size, std::string(model_hash));
  auto result = load_model_file(path, metadata.params, model_hash);
  // The duration is logged whether the load succeeded or not.
  CV_DEBUG("orvel_local::downloader_v2", "loading local took {}",
           format_duration(std::chrono::steady_clock::now() - start));
  return result;
}

std::string format_duration(std::chrono::nanoseconds d) {
  auto ns = static_cast<double>(d.count());
  // Each unit is chosen by the first threshold met; for example, 12,500,000 ns is at least 1e6, so
  // it prints as "12.5ms".
  if (ns >= 1e9) return fmt::format("{}s", ns / 1e9);
  if (ns >= 1e6) return fmt::format("{}ms", ns / 1e6);
  if (ns >= 1e3) return fmt::format("{}µs", ns / 1e3);
  // Below 1000 ns the integer count is printed, so no fraction appears.
  return fmt::format("{}ns", d.count());
}

}  // namespace model_file_protocol
