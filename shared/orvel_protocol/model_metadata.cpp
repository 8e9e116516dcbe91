#include "shared/orvel_protocol/model_metadata.h"

#include <charconv>

#include "shared/orvel_protocol/strict_json.h"

namespace orvel_protocol {
namespace {

using Json = nlohmann::ordered_json;

std::expected<const Json*, std::string> field(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(std::string("missing field `") + key + "`");
  return &*it;
}

std::expected<std::uint64_t, std::string> as_u64(const Json& value) {
  if (!value.is_number_unsigned()) return std::unexpected(invalid_type(value, "u64"));
  return value.get<std::uint64_t>();
}

std::expected<std::string, std::string> as_string(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

std::expected<ArchParams, std::string> decode_arch(const Json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct ArchParams"));
  ArchParams arch;
  for (auto [key, target] : {std::pair{"n_layers", &arch.n_layers}, {"n_head", &arch.n_head}}) {
    auto v = field(value, key);
    if (!v) return std::unexpected(v.error());
    auto n = as_u64(**v);
    if (!n) return std::unexpected(n.error());
    *target = *n;
  }
  return arch;
}

std::expected<ModelParam, std::string> decode_param(const Json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct ModelParam"));
  ModelParam param;
  auto name = field(value, "name");
  if (!name) return std::unexpected(name.error());
  auto text = as_string(**name);
  if (!text) return std::unexpected(text.error());
  param.name = std::move(*text);
  auto dims = field(value, "dims");
  if (!dims) return std::unexpected(dims.error());
  if (!(*dims)->is_array()) return std::unexpected(invalid_type(**dims, "a sequence"));
  for (const auto& d : **dims) {
    auto n = as_u64(d);
    if (!n) return std::unexpected(n.error());
    param.dims.push_back(*n);
  }
  return param;
}

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  auto [end, ec] = std::from_chars(s.data() + at, s.data() + at + n, out);
  return ec == std::errc() && end == s.data() + at + n;
}

}  // namespace

std::uint64_t ModelParam::element_count() const {
  std::uint64_t n = 1;
  for (auto d : dims) n *= d;
  return n;
}

std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  std::size_t at = 19;
  nanoseconds frac{0};
  if (at < s.size() && s[at] == '.') {
    std::int64_t scale = 100000000;
    std::size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      frac += nanoseconds((s[at] - '0') * scale);
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  minutes offset{0};
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !digits(s, at + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = hours(oh) + minutes(om);
    if (s[at] == '-') offset = -offset;
    at += 6;
  } else {
    return std::nullopt;
  }
  year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (at != s.size() || !date.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  return sys_days(date) + hours(h) + minutes(mi) + seconds(se) + frac - offset;
}

std::expected<ModelMetadata, std::string> decode_model_metadata(std::string_view json) {
  auto parsed = parse_strict_json(json);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& root = *parsed;
  if (!root.is_object()) return std::unexpected(invalid_type(root, "struct ModelMetadata"));
  ModelMetadata meta;
  auto arch = field(root, "arch");
  if (!arch) return std::unexpected(arch.error());
  auto decoded_arch = decode_arch(**arch);
  if (!decoded_arch) return std::unexpected(decoded_arch.error());
  meta.arch = *decoded_arch;
  auto hash = field(root, "model_hash");
  if (!hash) return std::unexpected(hash.error());
  auto hash_text = as_string(**hash);
  if (!hash_text) return std::unexpected(hash_text.error());
  meta.model_hash = std::move(*hash_text);
  auto length = field(root, "model_length");
  if (!length) return std::unexpected(length.error());
  auto n = as_u64(**length);
  if (!n) return std::unexpected(n.error());
  meta.model_length = *n;
  auto params = field(root, "params");
  if (!params) return std::unexpected(params.error());
  if (!(*params)->is_array()) return std::unexpected(invalid_type(**params, "a sequence"));
  for (const auto& p : **params) {
    auto param = decode_param(p);
    if (!param) return std::unexpected(param.error());
    meta.params.push_back(std::move(*param));
  }
  if (auto stale = root.find("stale_time"); stale != root.end() && !stale->is_null()) {
    auto text = as_string(*stale);
    if (!text) return std::unexpected(text.error());
    meta.stale_time = parse_rfc3339(*text);
    if (!meta.stale_time) return std::unexpected("invalid RFC 3339 date-time: " + *text);
  }
  return meta;
}

}  // namespace orvel_protocol
