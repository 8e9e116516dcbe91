/*
 * Turns a JSON model description into ModelMetadata. json::read_record binds each field to a
 * member and reads it through decode_arch, decode_param or read_u64. stale_time is read as a plain
 * string first and only afterwards converted by parse_rfc3339 into a UTC instant. Parse and field
 * errors are returned as their report() text, and an unreadable date gets its own message.
 */
#include "shared/orvel_protocol/model_metadata.h"

#include <charconv>

#include "base/json/decode.h"

namespace orvel_protocol {
namespace {

// Counts must be non-negative integers; a negative one is of the wrong type.
std::expected<std::uint64_t, json::Error> read_u64(json::Node node) {
  // Negative integers are not stored as unsigned numbers, so -1 fails here as "invalid type:
  // integer `-1`, expected u64". Floats fail the same way.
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

// True only if exactly n characters starting at `at` exist and from_chars consumes all of them.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  auto [end, ec] = std::from_chars(s.data() + at, s.data() + at + n, out);
  return ec == std::errc() && end == s.data() + at + n;
}

}  // namespace

// An empty dims list gives 1, the count of a scalar.
std::uint64_t ModelParam::element_count() const {
  std::uint64_t n = 1;
  for (auto d : dims) n *= d;
  return n;
}

std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, se;
  // Fixed layout YYYY-MM-DD?HH:MM:SS, where the separator at index 10 may be 'T', 't' or a space.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  std::size_t at = 19;
  nanoseconds frac{0};
  // Each fraction digit is weighted from 100 ms downwards, so ".25" gives 2 * 100,000,000 + 5 *
  // 10,000,000 = 250,000,000 ns. Digits past the ninth get a scale of 0 and add nothing.
  if (at < s.size() && s[at] == '.') {
    std::int64_t scale = 100000000;
    std::size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      frac += nanoseconds((s[at] - '0') * scale);
      scale /= 10;
      ++at;
    }
    // A dot with no digit after it is rejected.
    if (at == start) return std::nullopt;
  }
  minutes offset{0};
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    // The offset must be exactly +HH:MM or -HH:MM. The size test comes before s[at + 3] is read.
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !digits(s, at + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = hours(oh) + minutes(om);
    if (s[at] == '-') offset = -offset;
    // Skips the sign, two digits, the colon and two digits.
    at += 6;
  } else {
    return std::nullopt;
  }
  year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Trailing characters, impossible dates such as 30 February, and out-of-range times are refused.
  // A seconds value of 60 passes and simply adds a minute.
  if (at != s.size() || !date.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  // Subtracting the local offset yields UTC, so 01:30+02:00 becomes 23:30 of the day before.
  return sys_days(date) + hours(h) + minutes(mi) + seconds(se) + frac - offset;
}

std::expected<ModelMetadata, std::string> decode_model_metadata(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error().report());
  ModelMetadata meta;
  // A JSON null leaves this empty, so stale_time stays unset, as with an absent key.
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
    meta.stale_time = parse_rfc3339(*stale_time);
    if (!meta.stale_time) return std::unexpected("invalid RFC 3339 date-time: " + *stale_time);
  }
  return meta;
}

}  // namespace orvel_protocol
