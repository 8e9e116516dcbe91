/*
 * Reads and writes the install time as one JSON string in the install-time storage, passing every
 * parsed moment through to_utc so callers see offset zero. read_install_time hands a lambda over
 * read_utc_date_time to read_stored_value as the decoder, and write_install_time formats with
 * utc_text before storing.
 */
#include "shared/defaults/install_time.h"

#include "base/json/writer.h"
#include "shared/defaults/object_storage.h"

namespace defaults {
namespace {

constexpr std::string_view kInstallTimeName = "install_time";

}  // namespace

UtcDateTime to_utc(const UtcDateTime& moment) {
  return moment.to_utc();
}

std::string utc_text(const UtcDateTime& moment) {
  return moment.to_utc_string();
}

std::expected<UtcDateTime, json::Error> read_utc_date_time(json::Node node) {
  if (!node->is_string()) {
    return std::unexpected(json::invalid_type(node, "a formatted date and time string"));
  }
  auto moment = UtcDateTime::parse(node->get_ref<const std::string&>());
  if (!moment) return std::unexpected(node.error(std::move(moment.error())));
  // A stored 12:00:00+02:00 comes back as 10:00:00 at offset zero.
  return to_utc(*moment);
}

std::optional<UtcDateTime> read_install_time() {
  std::optional<UtcDateTime> out;
  read_stored_value(install_time_storage(), kInstallTimeName,
                    [&out](json::Node node) -> std::expected<void, json::Error> {
                      auto moment = read_utc_date_time(node);
                      if (!moment) return std::unexpected(std::move(moment.error()));
                      // out is assigned only after a successful parse, so any failure in the
                      // storage leaves it empty and the returned bool is not needed.
                      out = *moment;
                      return {};
                    });
  return out;
}

void write_install_time(const UtcDateTime& moment) {
  (void)store_object_text(install_time_storage(), kInstallTimeName,
                          json::write_compact(json::Value(utc_text(moment))));
}

}  // namespace defaults
