/*
 * Writes model files of fp16 tensors. tensor_list names every parameter and its shape for an
 * architecture, and header_bytes builds the optional header. write_model_file_from writes the
 * header, then each tensor in list order, computing a CRC-32 over the tensor bytes only; that CRC
 * becomes the hash. Values come either from a seeded pseudo-random fill (write_model_file) or from
 * a planted weight store built from a token chain (write_planted_model_file).
 */
#include "tools/model_writer/model_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "dive/cpu_model/user_thread/testing/planted_model.h"
#include "dive/matmul/fp16.h"
#include "dive/model_file_protocol/header.h"
#include "dive/model_file_protocol/scrambler.h"
#include "dive/orvel/gpt_encoder.h"
#include "shared/orvel_protocol/meta_data_loader.h"

namespace model_writer {
namespace {

using orvel_protocol::ModelParam;

// The sixteen parameters of one block, in the order used when tensor_list appends blocks numbered
// 24 and above.
const char* const kBlockSuffixes[] = {"ln_1/g",
                                      "ln_1/b",
                                      "ln_1/language_scale_shift/scale",
                                      "ln_1/language_scale_shift/shift",
                                      "attn/c_attn/w",
                                      "attn/c_attn/b",
                                      "attn/c_proj/w",
                                      "attn/c_proj/b",
                                      "ln_2/g",
                                      "ln_2/b",
                                      "ln_2/language_scale_shift/scale",
                                      "ln_2/language_scale_shift/shift",
                                      "mlp/c_fc/w",
                                      "mlp/c_fc/b",
                                      "mlp/c_proj/w",
                                      "mlp/c_proj/b"};

// Gains and biases are one-dimensional, language scale and shift have one row per language, and
// weight matrices have a leading 1. With width 768, attn/c_attn/w is {1, 2304, 768} and mlp/c_fc/b
// is {3072}. Any name not matched above gets the mlp/c_proj/w shape {1, d, 4d}.
std::vector<std::uint64_t> dims_of(const std::string& short_name, const Architecture& a) {
  const std::uint64_t d = a.width, l = a.language_rows;
  if (short_name == "wte") return {a.vocab, d};
  if (short_name == "wpe" || short_name == "wne") return {a.positions, d};
  std::string suffix = short_name;
  // Any name starting with "h" is treated as a block parameter "hN/...", and only the part after
  // its first slash decides the shape.
  if (short_name.starts_with("h")) suffix = short_name.substr(short_name.find('/') + 1);
  if (suffix.ends_with("/g") || suffix.ends_with("/b")) {
    // These two biases belong to layers widened to 3d and 4d outputs; every other gain or bias has
    // length d.
    if (suffix == "attn/c_attn/b") return {3 * d};
    if (suffix == "mlp/c_fc/b") return {4 * d};
    return {d};
  }
  if (suffix.ends_with("/scale") || suffix.ends_with("/shift")) return {l, d};
  if (suffix == "attn/c_attn/w") return {1, 3 * d, d};
  if (suffix == "attn/c_proj/w") return {1, d, d};
  if (suffix == "mlp/c_fc/w") return {1, 4 * d, d};
  return {1, d, 4 * d};  // mlp/c_proj/w
}

// Adds a fixed step to the state, then mixes it with shifts and multiplies. Each call returns 64
// bits, and the same starting state always yields the same sequence.
std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Folds each byte in with an xor and then a multiply, giving each parameter name its own fixed
// starting state for the fill.
std::uint64_t name_hash(const std::string& name) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : name) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

}  // namespace

// Fills only layers, heads and width; the rest keeps Architecture's defaults. Any size other than
// XSmall or Small gets the medium shape.
Architecture architecture_of(orvel_protocol::ModelSize size) {
  switch (size) {
    case orvel_protocol::ModelSize::XSmall: return {6, 12, 768};
    case orvel_protocol::ModelSize::Small: return {12, 12, 768};
    default: return {24, 16, 1024};
  }
}

// Follows the parameter order of the built-in medium record. It drops blocks numbered at or above
// n_layers, so n_layers 6 keeps h0 to h5, and then appends blocks 24 and above for larger
// architectures. stoull reads the block number up to the slash.
std::vector<ModelParam> tensor_list(const Architecture& arch) {
  std::vector<ModelParam> out;
  const auto& order =
      orvel_protocol::meta_data_loader::builtin_record(orvel_protocol::ModelSize::Medium).params;
  for (const auto& p : order) {
    std::string short_name = p.name.substr(std::string("vars/model/").size());
    if (short_name.starts_with("h") && std::stoull(short_name.substr(1)) >= arch.n_layers) continue;
    out.push_back({p.name, dims_of(short_name, arch)});
  }
  for (std::uint64_t i = 24; i < arch.n_layers; ++i) {
    for (const char* suffix : kBlockSuffixes) {
      std::string short_name = "h" + std::to_string(i) + "/" + suffix;
      out.push_back({"vars/model/" + short_name, dims_of(short_name, arch)});
    }
  }
  return out;
}

// None gives an empty string. Current writes only the keys that were given, in insertion order,
// and gives "{}" when neither is set. Older always writes "entries", as an empty list when no
// languages were given.
std::string header_json(const HeaderChoice& choice) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  switch (choice.form) {
    case HeaderForm::None: return "";
    case HeaderForm::Current:
      if (choice.languages) j["languages"] = {{"entries", *choice.languages}};
      if (choice.display_name) j["display_name"] = *choice.display_name;
      break;
    case HeaderForm::Older:
      j["entries"] = choice.languages.value_or(std::vector<std::string>{});
      break;
  }
  return j.dump();
}

// The header is the encoded magic version, then the encoded JSON length, then the scrambled JSON
// text.
std::string header_bytes_of_text(const std::string& json) {
  return model_file_protocol::encode_header_field(model_file_protocol::kMagicVersion) +
         model_file_protocol::encode_header_field(json.size()) +
         model_file_protocol::xor_scramble_text(json);
}

std::string header_bytes(const HeaderChoice& choice) {
  // With no header form, nothing at all comes before the tensor data.
  if (choice.form == HeaderForm::None) return "";
  return header_bytes_of_text(header_json(choice));
}

// The values depend only on the seed and the parameter name, so a tensor's bytes stay the same
// wherever it sits in the list. Each 64-bit draw yields four table indices, lowest 16 bits first.
void fill_tensor(const ModelParam& param, std::uint64_t seed, std::span<aligned::f16> out) {
  // Each 16 random bits u map to (u / 65536 - 0.5) * 0.1, in [-0.05, 0.05),
  // or to 1 plus that for layer-norm gains; the fp16 values come from tables.
  struct Tables {
    std::vector<aligned::f16> small, gain;
    Tables() : small(65536), gain(65536) {
      for (std::uint32_t u = 0; u < 65536; ++u) {
        float v = (static_cast<float>(u) / 65536.0f - 0.5f) * 0.1f;
        small[u] = matmul::float_to_fp16(v);
        gain[u] = matmul::float_to_fp16(1.0f + v);
      }
    }
  };
  // Built once, on the first call; after that every fill only looks values up.
  static const Tables tables;
  // Names ending in "/g" are layer-norm gains, so they are centred on 1 instead of 0.
  const auto& table = param.name.ends_with("/g") ? tables.gain : tables.small;
  std::uint64_t state = seed ^ name_hash(param.name);
  for (std::size_t i = 0; i < out.size();) {
    std::uint64_t r = splitmix(state);
    // A tensor of 6 values uses two draws; the last two quarters of the second draw go unused.
    for (int q = 0; q < 4 && i < out.size(); ++q, ++i) out[i] = table[(r >> (16 * q)) & 0xffff];
  }
}

// Eight lower-case hex digits, zero padded: a CRC of 0x1a2b gives "00001a2b". The ninth byte holds
// the terminator.
std::string hash_text(std::uint32_t crc) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", crc);
  return buf;
}

std::expected<Written, std::string> write_model_file(const std::filesystem::path& path,
                                                     std::span<const ModelParam> params,
                                                     std::uint64_t seed,
                                                     const HeaderChoice& header) {
  return write_model_file_from(
      path, params,
      [seed](const ModelParam& p, std::span<aligned::f16> out) -> std::expected<void, std::string> {
        fill_tensor(p, seed, out);
        return {};
      },
      header);
}

// Keeps each token id's first occurrence in order and stops once it has `limit` ids: ids 5, 7, 5,
// 9 with limit 2 give 5, 7. gpt_encode applies the layout pre-pass. A text that gives no ids is an
// error.
std::expected<std::vector<std::uint32_t>, std::string> planted_chain_of_text(std::string_view text,
                                                                             std::size_t limit) {
  orvel::GptEncoder encoder = orvel::shared_gpt_encoder();
  auto encoded = orvel::gpt_encode(encoder, text);
  if (!encoded) return std::unexpected("cannot encode the chain text: " + encoded.error().debug());
  std::vector<std::uint32_t> chain;
  for (std::uint32_t id : encoded->ids) {
    if (chain.size() == limit) break;
    if (std::find(chain.begin(), chain.end(), id) == chain.end()) chain.push_back(id);
  }
  if (chain.empty()) return std::unexpected(std::string("the chain text has no tokens"));
  return chain;
}

// Copies the chain and every dimension of the size's architecture into the plan for the planted
// store.
cpu_model::user_thread::PlantedModelPlan planted_plan_of(orvel_protocol::ModelSize size,
                                                         const std::vector<std::uint32_t>& chain) {
  const Architecture arch = architecture_of(size);
  cpu_model::user_thread::PlantedModelPlan planted;
  planted.chain = chain;
  planted.vocab = arch.vocab;
  planted.width = arch.width;
  planted.n_layers = arch.n_layers;
  planted.n_head = arch.n_head;
  planted.positions = arch.positions;
  planted.language_rows = arch.language_rows;
  return planted;
}

std::expected<Written, std::string> write_planted_model_file(
    const std::filesystem::path& path, orvel_protocol::ModelSize size,
    const std::vector<std::uint32_t>& chain, const HeaderChoice& header) {
  const Architecture arch = architecture_of(size);
  // A chain needs one spare width slot, so width 768 holds at most 767 tokens. The check fails
  // before any file is created.
  if (chain.size() + 1 > arch.width) {
    return std::unexpected("a planted chain holds at most " + std::to_string(arch.width - 1) +
                           " tokens");
  }
  auto store = cpu_model::user_thread::planted_weights(planted_plan_of(size, chain));
  auto params = tensor_list(arch);
  return write_model_file_from(
      path, params,
      [&store](const ModelParam& p,
               std::span<aligned::f16> out) -> std::expected<void, std::string> {
        // Every listed tensor must exist in the planted store with the same element count.
        // Otherwise writing stops with that error, and the bytes already written stay in the file.
        auto tensor = store->get(p.name);
        if (!tensor) return std::unexpected("no planted tensor " + p.name);
        auto data = (*tensor)->data();
        if (data.size() != out.size())
          return std::unexpected("planted tensor of another size: " + p.name);
        std::copy(data.begin(), data.end(), out.begin());
        return {};
      },
      header);
}

std::expected<Written, std::string> write_model_file_from(const std::filesystem::path& path,
                                                          std::span<const ModelParam> params,
                                                          const TensorSource& source,
                                                          const HeaderChoice& header) {
  // The unique_ptr closes the file on every early return; the success path instead closes it
  // itself and checks the result.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "wbe"), &std::fclose);
  if (!f) return std::unexpected("cannot create " + path.string());
  Written written;
  std::string head = header_bytes(header);
  // The header's size is recorded, but the CRC covers tensor bytes only, so the same weights give
  // the same hash with any header.
  written.header_bytes = head.size();
  if (!head.empty() && std::fwrite(head.data(), 1, head.size(), f.get()) != head.size()) {
    return std::unexpected("cannot write " + path.string());
  }
  // Calling crc32 with no data gives zlib's starting value.
  auto crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  std::vector<aligned::f16> values;
  for (const auto& p : params) {
    // One buffer is reused for every tensor and resized to each one's element count.
    values.resize(p.element_count());
    if (auto filled = source(p, values); !filled) return std::unexpected(filled.error());
    // The fp16 values are written exactly as they lie in memory.
    auto bytes = reinterpret_cast<const unsigned char*>(values.data());
    std::size_t n = values.size() * sizeof(aligned::f16);
    // zlib takes a uInt length, so large tensors are fed in pieces of at most 1 GiB. Chaining the
    // pieces gives the same CRC as one call.
    for (std::size_t at = 0; at < n; at += 1u << 30) {
      crc = static_cast<std::uint32_t>(
          crc32(crc, bytes + at, static_cast<uInt>(std::min<std::size_t>(n - at, 1u << 30))));
    }
    if (std::fwrite(bytes, 1, n, f.get()) != n)
      return std::unexpected("cannot write " + path.string());
    written.tensor_bytes += n;
  }
  // Releasing hands the FILE to fclose so it is not closed twice. A failed close, which can hide a
  // failed final write, is reported as a write error.
  if (std::fclose(f.release()) != 0) return std::unexpected("cannot write " + path.string());
  written.hash = hash_text(crc);
  return written;
}

}  // namespace model_writer
