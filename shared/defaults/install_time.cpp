#include "shared/defaults/install_time.h"

#include "base/json/writer.h"
#include "shared/defaults/object_storage.h"
#include "shared/models_api/model_metadata.h"

namespace defaults {
namespace {

constexpr std::string_view kInstallTimeName = "install_time";
constexpr std::string_view kUtcOffsetText = "+00:00";

}  // namespace

UtcDateTime to_utc(const UtcDateTime& moment) {
  return UtcDateTime(moment.utc_seconds(), moment.nanos(), 0, moment.leap_second());
}

std::string utc_text(const UtcDateTime& moment) {
  std::string text = to_utc(moment).to_string();
  // The zero offset is written "+00:00"; in UTC the form is "Z".
  text.replace(text.size() - kUtcOffsetText.size(), kUtcOffsetText.size(), "Z");
  return text;
}

std::optional<UtcDateTime> read_install_time() {
  std::optional<UtcDateTime> out;
  read_stored_value(install_time_storage(), kInstallTimeName,
                    [&out](json::Node node) -> std::expected<void, json::Error> {
                      auto moment = json::decode<UtcDateTime>(node);
                      if (!moment) return std::unexpected(std::move(moment.error()));
                      out = to_utc(*moment);
                      return {};
                    });
  return out;
}

void write_install_time(const UtcDateTime& moment) {
  (void)store_object_text(install_time_storage(), kInstallTimeName,
                          json::write_compact(json::Value(utc_text(moment))));
}

}  // namespace defaults
