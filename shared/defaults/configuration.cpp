/*
 * Defines the active experiment's decoding and its built-in fallback. is_settled splits sources
 * into settled and provisional, which decides whether the slot reads storage again. json_decode
 * reads a Configuration record in which only experiment and variation are required; flags and
 * messages default to empty, and the source defaults to Unknown. read_active_experiment reads the
 * stored object under kActiveExperimentName from the default storage location.
 */
#include "shared/defaults/configuration.h"

#include <utility>

#include "shared/defaults/object_storage.h"

namespace defaults {
bool is_settled(ExperimentSource source) {
  // Hardcoded and Unknown are provisional, so only API-derived configurations stop rereads.
  return source == ExperimentSource::API || source == ExperimentSource::APIErrorResponse;
}

Configuration default_experiment() {
  Configuration out;
  out.experiment = "default";
  out.variation = "GA";
  // Hardcoded keeps the default provisional, so a file stored later still replaces it.
  out.experiment_source = ExperimentSource::Hardcoded;
  return out;
}

std::expected<ExperimentSource, json::Error> json_decode(json::Node node,
                                                         std::type_identity<ExperimentSource>) {
  return json::read_enum<ExperimentSource>(node, "ExperimentSource", kExperimentSourceNames);
}

std::expected<Configuration, json::Error> json_decode(json::Node node,
                                                      std::type_identity<Configuration>) {
  Configuration out;
  // The field order here fixes the array form's seven positions. A present but null flags,
  // messages or experiment_source is an error rather than the default. experiment_start goes
  // through the date reader, which keeps it in UTC.
  auto read = json::read_record(
      node, "Configuration",
      {json::required("experiment", out.experiment), json::required("variation", out.variation),
       json::defaulted("flags", out.flags, Flags{}, read_flags),
       json::defaulted("messages", out.messages, std::vector<Message>{}),
       json::optional("experiment_start", out.experiment_start, read_utc_date_time),
       json::defaulted("experiment_source", out.experiment_source, ExperimentSource::Unknown),
       json::optional("rollouts", out.rollouts)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

std::optional<Configuration> read_active_experiment() {
  // Absent when the object is missing or fails to decode.
  return read_stored_object<Configuration>(object_storage_location(), kActiveExperimentName);
}

}  // namespace defaults
