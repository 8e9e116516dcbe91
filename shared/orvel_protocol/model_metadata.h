#pragma once
// The file form of a model's description: its architecture, the weight
// tensors in the order they follow one another in the model file, the byte
// length of that tensor section and the model hash.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel_protocol {

// The general model sizes of the models list.
enum class ModelSize { XSmall, Small, Medium };

struct ArchParams {
  std::uint64_t n_layers = 0;
  std::uint64_t n_head = 0;
  bool operator==(const ArchParams&) const = default;
};

struct ModelParam {
  std::string name;
  // Outermost first; the tensor holds their product in elements.
  std::vector<std::uint64_t> dims;
  bool operator==(const ModelParam&) const = default;

  std::uint64_t element_count() const;
};

struct ModelMetadata {
  ArchParams arch;
  // 8 hexadecimal digits: the CRC-32 of the tensor section.
  std::string model_hash;
  // Bytes of the tensor section: 2 per element of every tensor in params.
  std::uint64_t model_length = 0;
  std::vector<ModelParam> params;
  std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> stale_time;
  bool operator==(const ModelMetadata&) const = default;
};

// Decodes the JSON form: "arch" {"n_layers", "n_head"}, "model_hash",
// "model_length", "params" [{"name", "dims"}], optional "stale_time" (RFC 3339
// with an offset, or null). Other keys are skipped; duplicates, trailing text,
// wrong types and missing keys are errors, worded by base/json ("parse error at
// line L, column C: ..." for malformed text).
std::expected<ModelMetadata, std::string> decode_model_metadata(std::string_view text);

// "2024-01-02T03:04:05.5+01:00" -> UTC instant.
std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> parse_rfc3339(std::string_view text);

}  // namespace orvel_protocol
