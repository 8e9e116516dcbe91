/*
 * Turns the download state into JSON as one object, keyed by the variant's name, holding that
 * variant's fields. Names come from tables indexed by the variant index, so table order must
 * follow the order of the alternatives in DownloadState and ProgressState. Among progress states
 * only Downloading adds fields; the others give just their kind.
 */
#include "dive/orvel_local/download_state.h"

namespace orvel_local {
namespace {

// Merges the lambdas below into one visitor for std::visit.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string_view state_name(const DownloadState& state) {
  static constexpr std::string_view kNames[] = {"NotStarted", "InProgress", "Finished"};
  // index() picks the name, so index 0 is NotStarted, 1 InProgress, 2 Finished.
  return kNames[state.index()];
}

std::string_view progress_name(const ProgressState& state) {
  static constexpr std::string_view kNames[] = {"RetrievingMetadata", "Downloading", "Decrypting",
                                                "VerifyingChecksum"};
  return kNames[state.index()];
}

nlohmann::ordered_json download_state_json(const DownloadState& state) {
  using Json = nlohmann::ordered_json;
  Json inner = std::visit(
      Overloaded{
          [](const NotStarted& s) {
            return Json{{"last_failure", optional_text(s.last_failure)}};
          },
          [](const InProgress& s) {
            Json out;
            out["kind"] = progress_name(s.state);
            if (const auto* d = std::get_if<Downloading>(&s.state)) {
              // A missing start time writes null rather than leaving the key out, so a Downloading
              // entry always has the same keys.
              out["download_started"] =
                  d->download_started
                      ? Json(date_time::DateTime::from_utc(*d->download_started).to_utc_string())
                      : Json(nullptr);
              out["crnt_bytes"] = d->crnt_bytes;
              out["total_bytes"] = d->total_bytes;
              out["model_hash"] = d->model_hash;
            }
            return out;
          },
          [](const Finished& s) {
            const DownloadedModel& m = s.model;
            Json out;
            out["model_hash"] = m.metadata.model_hash;
            out["path"] = m.path;
            out["is_private"] = m.is_private;
            out["model_size"] = models_api::model_size_name(m.model_size);
            out["private_model_id"] = optional_text(m.private_model_id);
            out["private_model_source"] = optional_text(m.private_model_source);
            out["private_model_upload_time"] =
                m.private_model_upload_time ? Json(m.private_model_upload_time->to_offset_string())
                                            : Json(nullptr);
            // The display name is read only when a loaded model is present; otherwise it is null.
            out["display_name"] = m.loaded_model
                                      ? optional_text(m.loaded_model->header().display_name)
                                      : Json(nullptr);
            return out;
          },
      },
      state);
  Json out;
  // Wraps the fields under the state's name, e.g. {"NotStarted":{"last_failure":null}}.
  out[std::string(state_name(state))] = std::move(inner);
  return out;
}

}  // namespace orvel_local
