#pragma once
// Reading a model file: the optional header, then the fp16 tensors in the
// order of a tensor list, each into its own 128-byte aligned buffer, with a
// CRC-32 over the tensor bytes that must equal the model hash. The tensors
// are handed to the model assembly through WeightStore and Tensor.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dive/aligned/aligned_vec.h"
#include "dive/cpu_model_error/error.h"
#include "dive/model_file_protocol/byte_reader.h"
#include "dive/model_file_protocol/header.h"
#include "shared/orvel_protocol/model_metadata.h"

namespace model_file_protocol {

using aligned::f16;

class Tensor {
 public:
  virtual ~Tensor() = default;
  // The fp16 elements, as many as the product of the dimensions.
  virtual std::span<const f16> data() const = 0;
  virtual const std::vector<std::uint64_t>& dims() const = 0;
  // A new share of the buffer itself (no copy).
  virtual aligned::Shared<f16> shared_data() const = 0;
};

class WeightStore {
 public:
  virtual ~WeightStore() = default;
  // The tensor stored under the name, or the engine error NotFound carrying it.
  virtual std::expected<std::shared_ptr<const Tensor>, cpu_model::Error> get(
      std::string_view name) const = 0;
};

class FileTensor final : public Tensor {
 public:
  FileTensor(std::shared_ptr<const std::vector<std::uint64_t>> dims, aligned::Shared<f16> data)
      : dims_(std::move(dims)), data_(std::move(data)) {}
  std::span<const f16> data() const override { return data_->as_slice(); }
  const std::vector<std::uint64_t>& dims() const override { return *dims_; }
  aligned::Shared<f16> shared_data() const override { return data_; }

 private:
  std::shared_ptr<const std::vector<std::uint64_t>> dims_;
  aligned::Shared<f16> data_;
};

// A read model file; immutable once loaded and safe to read from many threads.
class LoadedModelFile final : public WeightStore {
 public:
  LoadedModelFile(ModelHeader header,
                  std::unordered_map<std::string, std::shared_ptr<const Tensor>> tensors,
                  std::shared_ptr<const std::vector<std::string>> languages)
      : header_(std::move(header)),
        tensors_(std::move(tensors)),
        languages_(std::move(languages)) {}

  std::expected<std::shared_ptr<const Tensor>, cpu_model::Error> get(
      std::string_view name) const override;

  const ModelHeader& header() const { return header_; }
  const std::unordered_map<std::string, std::shared_ptr<const Tensor>>& tensors() const {
    return tensors_;
  }
  // The header's languages, or the default list; position = language id.
  const std::shared_ptr<const std::vector<std::string>>& languages() const { return languages_; }

 private:
  ModelHeader header_;
  std::unordered_map<std::string, std::shared_ptr<const Tensor>> tensors_;
  std::shared_ptr<const std::vector<std::string>> languages_;
};

// Why a model file did not load: the file could not be opened (Io), or the
// engine error of a failed tensor read or checksum (CpuModel).
struct LoadError {
  enum class Kind { Io, CpuModel };
  Kind kind;
  cpu_model::IoError io;
  std::optional<cpu_model::Error> cpu_model;

  std::string display() const;
};

// The model hash as the number the CRC-32 must equal: hexadecimal, either
// case, at most one leading "+", fitting in 64 bits.
std::expected<std::uint64_t, std::string> parse_model_hash(std::string_view hash);

// The header and language list of an opened file as the reader takes them
// (with its log lines), and the file positioned at the first tensor.
struct ModelStart {
  ModelHeader header;
  std::shared_ptr<const std::vector<std::string>> languages;
  std::unique_ptr<RewindableReader> file;
};
ModelStart read_model_start(std::unique_ptr<RewindableReader> file);

// CRC-32 (zlib's) continued over `bytes`.
std::uint32_t crc_update(std::uint32_t crc, std::span<const std::uint8_t> bytes);

// Whether the tensor section's CRC-32 is the model hash; WrongChecksum when
// not, also for a hash that is no number (logged).
std::expected<void, LoadError> check_model_hash(std::string_view model_hash, std::uint32_t crc);

// The reader's core over an already opened file: header, then the tensors of
// `params` in order, then the checksum against `model_hash`.
std::expected<LoadedModelFile, LoadError> load_model(
    std::unique_ptr<RewindableReader> file, std::span<const orvel_protocol::ModelParam> params,
    std::string_view model_hash);

// Opens the file at `path` and loads it with the tensor list `params`.
std::expected<LoadedModelFile, LoadError> load_model_file(
    const std::filesystem::path& path, std::span<const orvel_protocol::ModelParam> params,
    std::string_view model_hash);

// Loads a model of one of the built-in sizes: the tensor list comes from the
// size's built-in record. Logs the time it took at Debug, in success or not.
std::expected<LoadedModelFile, LoadError> read_model_file(const std::filesystem::path& path,
                                                          orvel_protocol::ModelSize size,
                                                          std::string_view model_hash);

// "1.234567s", "12.5ms", "80µs", "999ns".
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace model_file_protocol
