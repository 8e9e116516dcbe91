#pragma once
// Writes model files in the system's own format for tests and benchmarks:
// any architecture or one of the built-in sizes, seeded small weights, and a
// header of the current or older form (or none).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dive/aligned/aligned_vec.h"
#include "dive/cpu_model/user_thread/testing/planted_model.h"
#include "shared/orvel_protocol/model_metadata.h"

namespace model_writer {

struct Architecture {
  std::uint64_t n_layers = 1;
  std::uint64_t n_head = 1;
  std::uint64_t width = 32;
  std::uint64_t vocab = 50257;
  std::uint64_t positions = 1024;
  std::uint64_t language_rows = 30;
};

Architecture architecture_of(orvel_protocol::ModelSize size);

// The tensors of an architecture in file order: the built-in order with the
// tensors of missing blocks left out, blocks past 23 appended in order.
std::vector<orvel_protocol::ModelParam> tensor_list(const Architecture& arch);

enum class HeaderForm { None, Current, Older };

struct HeaderChoice {
  HeaderForm form = HeaderForm::None;
  std::optional<std::vector<std::string>> languages;
  std::optional<std::string> display_name;
};

// The plain JSON header text of a choice ("" for no header).
std::string header_json(const HeaderChoice& choice);
// The header as it is stored: magic field, length field, scrambled text.
std::string header_bytes_of_text(const std::string& json);
std::string header_bytes(const HeaderChoice& choice);

// The seeded contents of one tensor: small values around 0 (around 1 for
// layer-norm gains), the same for the same seed, name and size.
void fill_tensor(const orvel_protocol::ModelParam& param, std::uint64_t seed,
                 std::span<aligned::f16> out);

// "89ce67cd": 8 lower-case hexadecimal digits.
std::string hash_text(std::uint32_t crc);

struct Written {
  // The model hash: CRC-32 of the tensor section.
  std::string hash;
  std::uint64_t header_bytes = 0;
  std::uint64_t tensor_bytes = 0;
};

std::expected<Written, std::string> write_model_file(
    const std::filesystem::path& path, std::span<const orvel_protocol::ModelParam> params,
    std::uint64_t seed, const HeaderChoice& header);

// Fills one tensor's elements; a failure's text ends the write.
using TensorSource = std::function<std::expected<void, std::string>(
    const orvel_protocol::ModelParam& param, std::span<aligned::f16> out)>;

std::expected<Written, std::string> write_model_file_from(
    const std::filesystem::path& path, std::span<const orvel_protocol::ModelParam> params,
    const TensorSource& source, const HeaderChoice& header);

// The chain of a planted model from a text: its tokens as the completion
// client encodes them, each kept at its first occurrence only (a planted
// chain predicts one successor per token), at most `limit` of them.
std::expected<std::vector<std::uint32_t>, std::string> planted_chain_of_text(std::string_view text,
                                                                             std::size_t limit);

// The planted model of a built-in size with that chain, as the engine
// harness builds it in memory.
cpu_model::user_thread::PlantedModelPlan planted_plan_of(orvel_protocol::ModelSize size,
                                                         const std::vector<std::uint32_t>& chain);

// Writes a model of a built-in size with the planted weights of the engine
// harness: after a token outside `chain` it predicts the chain's first
// token, after chain token i the token i + 1.
std::expected<Written, std::string> write_planted_model_file(
    const std::filesystem::path& path, orvel_protocol::ModelSize size,
    const std::vector<std::uint32_t>& chain, const HeaderChoice& header);

}  // namespace model_writer
