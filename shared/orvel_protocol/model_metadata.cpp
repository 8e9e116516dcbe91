#include "shared/orvel_protocol/model_metadata.h"

#include "base/json/decode.h"
#include "base/text/date_time.h"

namespace orvel_protocol {
namespace {

// Counts must be non-negative integers; a negative one is of the wrong type.
std::expected<std::uint64_t, json::Error> read_u64(json::Node node) {
  if (!node->is_number_unsigned()) return std::unexpected(json::invalid_type(node, "u64"));
  return node->get<std::uint64_t>();
}

std::expected<ArchParams, json::Error> decode_arch(json::Node node) {
  ArchParams arch;
  auto read = json::read_record(node, "ArchParams",
                                {json::required("n_layers", arch.n_layers, read_u64),
                                 json::required("n_head", arch.n_head, read_u64)},
                                json::kObjectForm);
  if (!read) return std::unexpected(std::move(read.error()));
  return arch;
}

std::expected<ModelParam, json::Error> decode_param(json::Node node) {
  ModelParam param;
  auto read =
      json::read_record(node, "ModelParam",
                        {json::required("name", param.name),
                         json::required("dims", param.dims,
                                        [](json::Node n) { return json::read_list(n, read_u64); })},
                        json::kObjectForm);
  if (!read) return std::unexpected(std::move(read.error()));
  return param;
}

}  // namespace

std::uint64_t ModelParam::element_count() const {
  std::uint64_t n = 1;
  for (auto d : dims) n *= d;
  return n;
}

std::expected<ModelMetadata, std::string> decode_model_metadata(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error().report());
  ModelMetadata meta;
  std::optional<std::string> stale_time;
  auto read = json::read_record(
      *parsed, "ModelMetadata",
      {json::required("arch", meta.arch, decode_arch),
       json::required("model_hash", meta.model_hash),
       json::required("model_length", meta.model_length, read_u64),
       json::required("params", meta.params,
                      [](json::Node n) { return json::read_list(n, decode_param); }),
       json::optional("stale_time", stale_time)},
      json::kObjectForm);
  if (!read) return std::unexpected(read.error().report());
  if (stale_time) {
    meta.stale_time = text::parse_rfc3339(*stale_time);
    if (!meta.stale_time) return std::unexpected("invalid RFC 3339 date-time: " + *stale_time);
  }
  return meta;
}

}  // namespace orvel_protocol
