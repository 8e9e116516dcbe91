/*
 * Runs the model acquisition in up to kPasses passes. Each pass loads the installed model file
 * when it reads back, or else downloads the encrypted partial file, decrypts it, checks it against
 * the file metadata, installs it and reads it. Run carries the settings, the shared state cell and
 * the environment through the passes. It moves the cell through RetrievingMetadata, Downloading
 * (written by the transfer's progress), Decrypting and VerifyingChecksum to Finished, or to
 * NotStarted with a failure. Unset download-information, sleep and file-metadata hooks fall back
 * to built-in ones, and a given PassLock wraps each pass.
 */
#include "dive/orvel_local/downloader_v2.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <thread>

#include "base/analytics-event/publish.h"
#include "base/async_world/locked_value.h"
#include "base/date_time/date_time.h"
#include "base/log/log.h"
#include "base/platform/files.h"
#include "base/text/debug_quoted.h"
#include "base/text/utf8.h"
#include "dive/model_file_protocol/model_file.h"
#include "dive/orvel_local/download_analytics.h"
#include "dive/orvel_local/downloader_utils.h"
#include "dive/orvel_local/model_decryption.h"
#include "dive/orvel_local/model_files.h"
#include "shared/models_api/download_information_fallback.h"
#include "shared/orvel_protocol/meta_data_loader.h"

namespace orvel_local {
namespace {

using analytics_event::AnalyticsEvent;
using analytics_event::AnalyticsEventKind;
namespace mfp = model_file_protocol;

constexpr const char* kTarget = kDownloaderV2Target;

// Default-constructed until set_acquisition_environment first stores one.
async_world::LockedValue<AcquisitionEnvironment>& environment_slot() {
  static auto* slot = new async_world::LockedValue<AcquisitionEnvironment>();
  return *slot;
}

// Fills only the download-information source, the sleep and the file-metadata lookup. fs and
// client stay as given: a null client leaves download_model_file to its process-wide one, and a
// null fs fails fetch_and_load_model.
AcquisitionEnvironment with_defaults(AcquisitionEnvironment env) {
  if (!env.download_information) env.download_information = builtin_download_information;
  if (!env.sleep) env.sleep = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
  if (!env.file_metadata) {
    env.file_metadata = [](models_api::ModelSize size, const std::string& hash) {
      return orvel_protocol::meta_data_loader::builtin_model_metadata(
          static_cast<orvel_protocol::ModelSize>(size), hash);
    };
  }
  return env;
}

// A CpuModel error with its payload keeps that payload. Any other kind, or CpuModel without one,
// is reported through its io error.
Error load_error(const mfp::LoadError& error) {
  if (error.kind == mfp::LoadError::Kind::CpuModel && error.cpu_model) {
    return Error::from_cpu_model(*error.cpu_model);
  }
  return Error::from_cpu_model(cpu_model::Error(error.io));
}

// The model file reader on the final file, timed like the engine's own read.
std::expected<std::shared_ptr<const mfp::LoadedModelFile>, Error> read_model(
    const std::filesystem::path& path, const orvel_protocol::ModelMetadata& metadata) {
  auto start = Clock::now();
  auto loaded = mfp::load_model_file(path, metadata.params, metadata.model_hash);
  CV_DEBUG(kTarget, "loading local took {}", mfp::format_duration(Clock::now() - start));
  if (!loaded) return std::unexpected(load_error(loaded.error()));
  // Shared, so every copy of the DownloadedModel and of the Finished state refers to one loaded
  // file.
  return std::make_shared<const mfp::LoadedModelFile>(std::move(*loaded));
}

void publish(AnalyticsEvent event) {
  analytics_event::publish_analytics_event(std::move(event));
}

AnalyticsEvent information_failed_event(std::string_view model_id, std::string_view fetched_for,
                                        const std::string& message) {
  return AnalyticsEvent::from_kind(AnalyticsEventKind::FailedToGetDownloadInformation)
      .with_property("model_id", model_id)
      .with_property("fetched_for", fetched_for)
      .with_property("error_message", text::cut_outside(message));
}

// Failure texts can carry what a server sent (an address, a reply's text):
// cut as in the log lines, so that the event stays small.
AnalyticsEvent pass_failed_event(const Error& error, const DownloadState& state, int attempt) {
  // The progress fields are added only for InProgress, and the byte counts only for Downloading;
  // started_downloading is JSON null without a start time. Example: a failed decryption leaves the
  // cell at Decrypting, so the event carries InProgress and Decrypting and no byte counts.
  auto event = AnalyticsEvent::from_kind(AnalyticsEventKind::LocalModelDownloadFailed)
                   .with_property("download_failure", text::cut_outside(error.text()))
                   .with_property("download_state", state_name(state))
                   .with_property("attempt", attempt)
                   .with_property("resumable_mode", true)
                   .with_property("is_unified_model", true);
  if (const auto* in_progress = std::get_if<InProgress>(&state)) {
    event = std::move(event).with_property("progress_state", progress_name(in_progress->state));
    if (const auto* d = std::get_if<Downloading>(&in_progress->state)) {
      analytics_event::Json started = nullptr;
      if (d->download_started) {
        started = date_time::DateTime::from_utc(*d->download_started).to_utc_string();
      }
      event = std::move(event)
                  .with_property("progress_current_bytes", d->crnt_bytes)
                  .with_property("progress_total_bytes", d->total_bytes)
                  .with_property("started_downloading", std::move(started));
    }
  }
  return event;
}

std::uint64_t file_size_or_zero(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// One acquisition's context. settings and env are references that must outlive the Run. state and
// state_handle name the same cell; the handle is what download_model_file receives.
struct Run {
  const DownloadSettings& settings;
  DownloadStateCell& state;
  std::shared_ptr<DownloadStateCell> state_handle;
  const AcquisitionEnvironment& env;
  orvel_protocol::ModelMetadata file_metadata;

  const std::string& hash() const { return settings.model.crc32_over_file_without_headers; }

  // Called twice per pass: once for the download address before the transfer, and once for the
  // encryption details after it. Each call can fail on its own.
  std::expected<models_api::DownloadInformation, DownloadInformationError> information() {
    // The models API is asked on its own; nothing else is held meanwhile.
    return env.download_information(settings.model.model_id);
  }

  // Steps after the partial file is complete: decryption, check, install, read.
  std::expected<std::shared_ptr<const mfp::LoadedModelFile>, Error> download_branch(
      int attempt, Clock::time_point pass_started) {
    auto partial = partial_model_file_path(*env.fs, settings);
    if (!partial) return std::unexpected(partial.error());
    // A partial path that is not valid UTF-8 fails the pass before anything is fetched.
    if (!text::is_valid_utf8(partial->native())) {
      CV_ERROR(kTarget, "error creating file path for model!");
      return std::unexpected(Error::from_msg("error creating file path"));
    }

    auto download_started = Clock::now();
    auto first = information();
    if (!first) {
      publish(
          information_failed_event(settings.model.model_id, "download_url", first.error().text));
      return std::unexpected(Error::from_msg(first.error().text));
    }
    // A failed transfer has already set the cell to NotStarted with its text; its error is passed
    // up unchanged.
    if (auto downloaded =
            download_model_file(file_metadata, state_handle, *partial,
                                first->model_file_download_url, env.client, env.download_limits);
        !downloaded) {
      return std::unexpected(downloaded.error());
    }
    CV_INFO(kTarget, "downloading took {}", mfp::format_duration(Clock::now() - download_started));
    CV_INFO(kTarget, "private model was downloaded. decrypting now");

    set_download_state(state, InProgress{Decrypting{}});
    Timer decrypting = Clock::now();
    auto second = information();
    if (!second) {
      publish(information_failed_event(settings.model.model_id, "encryption_details",
                                       second.error().text));
      CV_ERROR(kPrivateModelProtocolTarget, "Failure typeof fetch encryption_details details: {}",
               second.error().debug);
      CV_ERROR(kTarget, "no encryption details for private model!");
      log_decrypting_time(decrypting);
      return std::unexpected(Error::from_msg("no encryption details for private model"));
    }

    auto decrypted = decrypt_model_file(*partial, second->encryption_details);
    if (!decrypted) {
      // Bytes that do not decrypt must be fetched again; a disk or key
      // failure says nothing against them, so the next pass reuses them.
      if (proves_content_wrong(decrypted.error())) (void)platform::remove_file(*partial);
      CV_ERROR(kTarget, "had an error decrypting");
      log_decrypting_time(decrypting);
      return std::unexpected(Error::from_msg("decryption error " + decrypted.error().debug()));
    }
    log_decrypting_time(decrypting);

    CV_INFO(kTarget, "verifying checksum of model");
    set_download_state(state, InProgress{VerifyingChecksum{}});
    auto verify_started = Clock::now();
    // A failed check always removes the decrypted file, and removes the partial file only when its
    // content is proven wrong. If removing the decrypted file fails, that io error is returned
    // instead of the check's.
    if (auto checked = verify_model_file(*decrypted, file_metadata); !checked) {
      CV_ERROR(kTarget, "had an error verifying checksum {}", checked.error().debug());
      if (proves_content_wrong(checked.error())) (void)platform::remove_file(*partial);
      if (auto removed = platform::remove_file(*decrypted); !removed) {
        return std::unexpected(Error::from_io(removed.error()));
      }
      return std::unexpected(checked.error());
    }
    CV_INFO(kTarget, "verifying hash took {}", mfp::format_duration(Clock::now() - verify_started));

    // Each failure from here removes the decrypted file; the partial file goes only after a
    // successful install.
    auto final_path = settings_model_file_path(*env.fs, settings);
    if (!final_path) {
      (void)platform::remove_file(*decrypted);
      return std::unexpected(final_path.error());
    }
    // Synced and renamed in one step: the final file is the old one or the
    // whole checked new one, never a half-written copy.
    if (auto installed = install_model_file(*decrypted, *final_path); !installed) {
      (void)platform::remove_file(*decrypted);
      return std::unexpected(installed.error());
    }
    (void)platform::remove_file(*partial);

    // A read failure leaves the installed file in place; the next pass tries it first again before
    // downloading.
    auto read_started = Clock::now();
    auto loaded = read_model(*final_path, file_metadata);
    if (!loaded) return std::unexpected(loaded.error());
    CV_INFO(kTarget, "loading model took {}", mfp::format_duration(Clock::now() - read_started));
    publish_download_finished_event(pass_started, attempt, hash());
    return loaded;
  }

  // Private only when the model names an owning team, and only then is the model hash stored as
  // private_model_id. Source and upload time are copied either way. The Finished state lets a
  // later fetch_and_load_model return this record with no pass.
  std::expected<DownloadedModel, Error> finish(std::shared_ptr<const mfp::LoadedModelFile> loaded) {
    auto final_path = settings_model_file_path(*env.fs, settings);
    if (!final_path) return std::unexpected(final_path.error());
    const auto& model = settings.model;
    DownloadedModel record;
    record.metadata = file_metadata;
    record.path = final_path->string();
    record.loaded_model = std::move(loaded);
    record.is_private = model.owned_by_team_id.has_value();
    if (record.is_private) record.private_model_id = hash();
    record.private_model_source = model.source_type;
    record.private_model_upload_time = model.upload_time;
    record.model_size = model.model_size;
    set_download_state(state, Finished{record});
    return record;
  }

  // The final file when it is valid, else a download and what follows it.
  std::expected<std::shared_ptr<const mfp::LoadedModelFile>, Error> pass(int attempt) {
    // The final file is read first, so a valid installed model needs no network request. Its
    // failure, a failed path included, is dropped and the pass downloads.
    auto final_path = settings_model_file_path(*env.fs, settings);
    auto on_disk =
        final_path ? read_model(*final_path, file_metadata) : std::unexpected(final_path.error());
    if (on_disk) {
      CV_TRACE(kTarget, "loaded model from disk");
      return on_disk;
    }
    auto partial = partial_model_file_path(*env.fs, settings);
    // The start event is skipped when the partial path fails or is not valid UTF-8;
    // download_branch then fails on that same path.
    if (partial && text::is_valid_utf8(partial->native())) {
      publish(AnalyticsEvent::from_kind(AnalyticsEventKind::LocalModelDownloadStart)
                  .with_property("attempt", attempt)
                  .with_property("resumable_mode", true)
                  .with_property("initial_model_size", file_size_or_zero(*partial)));
    }
    // With the cell here rather than at Downloading, the first progress piece takes its base from
    // the resume offset.
    set_download_state(state, InProgress{RetrievingMetadata{}});
    CV_DEBUG(kTarget, "downloading model {} from server", file_metadata_debug());
    auto pass_started = Clock::now();
    Timer step = pass_started;
    auto outcome = download_branch(attempt, pass_started);
    log_step_time(step);
    return outcome;
  }

  std::expected<DownloadedModel, Error> run(const PassLock& pass_lock) {
    std::optional<Error> last_error;
    // Example: a failure in pass 1 publishes its event, sleeps when 1 <= kLastPassWithPause, and
    // tries again. The first success goes straight to finish. After the last failure, the cell
    // holds the error wrapped as Some(...).
    for (int attempt = 1; attempt <= kPasses; ++attempt) {
      std::expected<std::shared_ptr<const mfp::LoadedModelFile>, Error> outcome =
          std::unexpected(Error::from_msg("the pass did not run"));
      // An empty PassLock runs the pass directly. Otherwise the pass runs only inside the lock's
      // callback, and a lock that reports success without calling it leaves the preset did-not-run
      // error.
      if (!pass_lock) {
        outcome = pass(attempt);
      } else if (auto held = pass_lock([&] { outcome = pass(attempt); }); !held) {
        // Without the lock nothing of the pass ran (or its result cannot be
        // trusted): a failed pass like any other, shown to the editor.
        outcome = std::unexpected(held.error());
        set_download_state(state, NotStarted{held.error().text()});
      }
      // A finish failure, such as an unresolvable final path, is returned at once with no further
      // passes.
      if (outcome) return finish(std::move(*outcome));

      last_error = std::move(outcome.error());
      CV_ERROR(kTarget, "encountered an error {}", last_error->debug());
      // The snapshot is what the failed pass left: NotStarted after a failed transfer, or the
      // InProgress step it stopped in.
      publish(pass_failed_event(*last_error, state.snapshot(), attempt));
      if (attempt <= kLastPassWithPause) env.sleep(kPauseBetweenPasses);
    }
    std::string failure = "Some(" + last_error->debug() + ")";
    CV_ERROR(kTarget, "got an error {}", failure);
    set_download_state(state, NotStarted{failure});
    return std::unexpected(std::move(*last_error));
  }

  std::string file_metadata_debug() const {
    const auto& m = file_metadata;
    std::string params;
    for (const auto& p : m.params) {
      if (!params.empty()) params += ", ";
      params +=
          fmt::format("ModelParam {{ name: \"{}\", dims: [{}] }}", p.name, fmt::join(p.dims, ", "));
    }
    return fmt::format(
        "ModelMetadata {{ arch: ArchParams {{ n_layers: {}, n_head: {} }}, model_hash: \"{}\", "
        "model_length: {}, params: [{}], stale_time: {} }}",
        m.arch.n_layers, m.arch.n_head, m.model_hash, m.model_length, params,
        m.stale_time ? "Some(..)" : "None");
  }
};

}  // namespace

std::expected<models_api::DownloadInformation, DownloadInformationError>
builtin_download_information(std::string_view model_id) {
  // A model without a fallback row gets an error whose debug form wraps the same text as
  // Msg("...").
  if (auto row = models_api::find_download_information_fallback(model_id)) return *row;
  std::string text = "no download information for model " + std::string(model_id);
  return std::unexpected(DownloadInformationError{text, "Msg(\"" + text + "\")"});
}

DownloadInformationSource models_api_source(models_api::ModelsApi& api, std::mutex& lock) {
  // The returned source holds api and lock by reference, so both must outlive it. Sources sharing
  // one mutex send their models API requests one at a time.
  return [&api, &lock](std::string_view model_id)
             -> std::expected<models_api::DownloadInformation, DownloadInformationError> {
    std::lock_guard guard(lock);
    auto information = api.get_download_information(model_id);
    if (information) return std::move(*information);
    const auto& error = information.error();
    std::string cause = error.cause ? fmt::format("Some(\"{}\")", *error.cause) : "None";
    return std::unexpected(DownloadInformationError{
        error.display(),
        fmt::format("ModelsApiError {{ message: \"{}\", cause: {} }}", error.message, cause)});
  };
}

void set_acquisition_environment(AcquisitionEnvironment environment) {
  environment_slot().set(with_defaults(std::move(environment)));
}

AcquisitionEnvironment acquisition_environment() {
  // Defaults are applied again on read, so an environment that was never set still yields the
  // built-in hooks.
  return with_defaults(environment_slot().get());
}

std::expected<DownloadedModel, Error> fetch_and_load_model(const ModelDownloader& downloader,
                                                           const AcquisitionEnvironment& given,
                                                           const PassLock& pass_lock) {
  AcquisitionEnvironment env = with_defaults(given);
  if (env.fs == nullptr) {
    return std::unexpected(Error::from_msg("no file system for the model acquisition"));
  }
  // Only a NotStarted cell starts a run, including one holding an earlier failure. A Finished cell
  // returns its record with no file access, and an InProgress one is refused.
  DownloadState found = downloader.state->snapshot();
  if (const auto* finished = std::get_if<Finished>(&found)) return finished->model;
  if (std::holds_alternative<InProgress>(found)) {
    return std::unexpected(
        Error::from_msg("this is an invalid state since this object is not thread safe"));
  }
  const DownloadSettings& settings = downloader.settings;
  // The file metadata is looked up once here from the model size and hash, then reused by every
  // pass.
  Run run{
      settings, *downloader.state, downloader.state, env,
      env.file_metadata(settings.model.model_size, settings.model.crc32_over_file_without_headers)};
  return run.run(pass_lock);
}

}  // namespace orvel_local
