// The preference objects that the product's other programs write, any text
// read as the storage reads a file and decoded as each record kept there:
// the active experiment, the version properties, the global properties and
// the install time. Besides crashes, it checks what callers rely on: a record
// written back reads as the same record, and times come out in UTC.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "base/json/decode.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/log/log.h"
#include "shared/defaults/configuration.h"
#include "shared/defaults/install_time.h"
#include "shared/defaults/properties.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// As the storage reads a file: records refuse a key given twice, maps keep
// the last.
json::ReadOptions storage_options() {
  json::ReadOptions options;
  options.duplicate_keys = json::DuplicateKeys::KeepAll;
  return options;
}

template <class T>
std::expected<T, json::Error> decode_text(std::string_view text) {
  auto document = json::parse_document(text, storage_options());
  if (!document) return std::unexpected(std::move(document.error()));
  return json::decode<T>(document->node());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logging::set_max_level(logging::Level::Off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = json::parse_document(text, storage_options());
  if (!document) return 0;

  if (auto configuration = json::decode<defaults::Configuration>(document->node())) {
    if (configuration->experiment_start) {
      check(configuration->experiment_start->offset_seconds() == 0);
    }
    (void)defaults::is_settled(configuration->experiment_source);
  }

  if (auto version = json::decode<defaults::VersionProperties>(document->node())) {
    auto again = decode_text<defaults::VersionProperties>(json::write_compact(version->to_json()));
    check(again && *again == *version);
  }

  if (auto global = json::decode<std::map<std::string, std::string>>(document->node())) {
    json::Value written = json::Value::object();
    for (const auto& [key, value] : *global) written[key] = value;
    auto again = decode_text<std::map<std::string, std::string>>(json::write_compact(written));
    check(again && *again == *global);
  }

  if (auto moment = defaults::read_utc_date_time(document->node())) {
    check(moment->offset_seconds() == 0);
    const std::string written = defaults::utc_text(*moment);
    auto reread = json::parse_document(json::write_compact(json::Value(written)));
    check(reread.has_value());
    auto moment_again = defaults::read_utc_date_time(reread->node());
    check(moment_again && moment_again->same_value(*moment) &&
          defaults::utc_text(*moment_again) == written);
  }
  return 0;
}
