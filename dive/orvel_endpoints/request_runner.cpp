/*
 * Runs the engine's start-up once the command line is known. It applies the optional settings file
 * through the local-settings handler, then sets up the downloader and its acquisition environment
 * from the resulting settings. It then starts the local server from a JSON start request built
 * from the command line. The compact reply is published as an event, written to the port file if
 * one is given, and printed to stdout. The main thread then polls the connection counts once a
 * second through IdleWatch until it reports idleness, and finally removes the port file.
 */
#include "dive/orvel_endpoints/request_runner.h"

#include <cstdio>
#include <thread>

#include "base/analytics-event/publish.h"
#include "base/json/writer.h"
#include "base/locking/named_lock.h"
#include "base/log/log.h"
#include "base/panic/panic.h"
#include "dive/orvel_endpoints/cli.h"
#include "dive/orvel_endpoints/local/handlers/local_settings.h"
#include "dive/orvel_endpoints/local/server.h"
#include "dive/orvel_endpoints/local/start_local.h"
#include "dive/orvel_endpoints/single_instance.h"
#include "dive/orvel_endpoints/startup_events.h"
#include "dive/orvel_local/downloader.h"
#include "dive/orvel_local/downloader_v2.h"
#include "dive/orvel_local/settings.h"
#include "shared/models_api_singleton/models_api_singleton.h"
#include "shared/request_chaining/request.h"

namespace orvel_endpoints {
namespace {

// The file must parse as a request of kind LocalSettings, and its version and body go to the same
// handler that serves that request. Every failing step ends in fail_start, so the caller continues
// only with the settings applied.
void apply_settings_file(const std::string& path) {
  auto text = read_settings_file(path);
  if (!text) fail_start(text.error());
  auto request = request_chaining::parse_request(*text);
  if (!request) fail_start("Failed to parse settings: " + request.error().text());
  if (request->kind != request_chaining::RequestKind::LocalSettings) {
    fail_start("Unexpected settings kind " +
               std::string(request_chaining::kind_name(request->kind)));
  }
  auto applied = local::handlers::handle_local_settings(request->version, request->body);
  if (!applied) {
    // The handler's debug text goes only to the log, so fail_start below gets a constant text.
    CV_ERROR(kStartupTarget, "{}", applied.error().debug());
    fail_start("Failed to set settings");
  }
}

// Copies the logging and client fields of the command line beside the watchdog path. The log level
// is set, as its level name, only when one was given, and otherwise keeps the StartRequest
// default.
local::StartRequest start_request_of(const CommandLine& cli, const std::filesystem::path& wd) {
  local::StartRequest request;
  request.watchdog_path = wd;
  request.log_file_path = cli.log_file_path;
  request.log_to_stderr = cli.log_to_stderr;
  if (cli.log_level) request.log_level = std::string(logging::level_name(*cli.log_level));
  request.client = cli.client;
  request.client_metadata = cli.client_metadata;
  return request;
}

void print_reply(const std::string& reply_text) {
  // The editor's process may have stopped reading: a failed write is ignored.
  std::string line = reply_text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushed at once because stdout to a pipe is fully buffered, and the reader waits for this
  // line.
  std::fflush(stdout);
}

}  // namespace

void fail_start(const std::string& message, std::source_location where) {
  CV_ERROR(kStartupTarget, "{}", message);
  // `where` is passed on so that the panic reports the caller of fail_start, not this function.
  panic_support::panic(message, where);
}

void fail_start(const char* message, std::source_location where) {
  CV_ERROR(kStartupTarget, "{}", message);
  panic_support::panic(message, where);
}

bool IdleWatch::should_exit(std::uint64_t open, std::uint64_t opened, Clock::time_point now) {
  // `opened_` is updated on every call, so a connection opened and closed between two checks still
  // shows as use.
  const bool opened_since = opened != opened_;
  opened_ = opened;
  if (open != 0 || opened_since) {
    // Any use clears `idle_`, so the next check without use restarts the clock at its own time.
    idle_ = false;
    return false;
  }
  if (!idle_) {
    idle_ = true;
    // Example with the 10 s limit: a connection at 5 s and none at 6 s starts the clock at 6 s,
    // and the first check after 16 s returns true.
    idle_since_ = now;
    return false;
  }
  // The comparison is strict, so a check exactly at the limit still returns false.
  return now - idle_since_ > limit_;
}

void run_settings_request(const mock_fs::FileSystem& fs,
                          const std::optional<std::filesystem::path>& port_file,
                          std::shared_ptr<const std::filesystem::path> watchdog_path) {
  const CommandLine cli = define_cli();
  // Applied before the settings are read below, so that snapshot already holds the file's values.
  if (cli.settings) apply_settings_file(*cli.settings);

  const orvel_local::Settings settings = orvel_local::current_local_settings();
  CV_INFO(kStartupTarget, "using settings {}", orvel_local::debug_text(settings));
  orvel_local::reset_downloader(settings.download);
  orvel_local::AcquisitionEnvironment acquisition;
  acquisition.fs = &fs;
  // The process's models API: made, with its access-token thread, by the
  // first download that needs a model's download information. `fs` is the
  // program's facade, which lives as long as the process.
  acquisition.download_information = [&fs](std::string_view model_id)
      -> std::expected<models_api::DownloadInformation, orvel_local::DownloadInformationError> {
    auto models = models_api_singleton::process_models_api(fs);
    if (!models) {
      // The models API's display text fills both fields of the error.
      return std::unexpected(orvel_local::DownloadInformationError{models.error().display(),
                                                                   models.error().display()});
    }
    // The source is built on each call from the singleton's API and its mutex.
    return orvel_local::models_api_source((*models)->api(), (*models)->mutex())(model_id);
  };
  orvel_local::set_acquisition_environment(acquisition);
  orvel_local::set_private_model_properties(settings.download);

  const json::Value body = local::start_request_to_json(start_request_of(cli, *watchdog_path));
  // The body must be writable as JSON before the server sees it.
  if (auto writable = json::check_writable(body); !writable) fail_start(writable.error().text());
  auto reply = local::handle_start_local(fs, cli.settings_version, body);
  if (!reply) {
    const std::string error = reply.error().debug();
    CV_ERROR(kStartupTarget, "Failed to start local server {}", error);
    analytics_event::publish_analytics_event(process_failed_to_start_event(error));
    // Panics with the built text directly, after publishing the failed-start event.
    panic_support::panic(error);
  }
  const std::string reply_text = json::write_compact(*reply);

  analytics_event::publish_analytics_event(process_started_event(
      reply_text,
      orvel_local::current_local_settings().download.model.crc32_over_file_without_headers));

  if (port_file) {
    // The port file is written before stdout, so a failed write ends the start before any port is
    // printed.
    if (auto written = write_port_file(fs, *port_file, reply_text); !written) {
      fail_start("could not write port to file " + locking::quoted(*port_file) + ": " +
                 written.error().display());
    }
  }
  print_reply(reply_text);

  // The clock starts after the reply is printed, so an editor that never connects leaves the
  // process 10 s to live by default.
  IdleWatch idle(IdleWatch::Clock::now());
  for (;;) {
    const local::ConnectionCount& connections = local::local_connection_count();
    const std::uint64_t opened = connections.opened();
    const std::uint64_t count = connections.open();
    CV_TRACE(kStartupTarget, "Local connection count: {}", count);
    if (idle.should_exit(count, opened, IdleWatch::Clock::now())) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }

  if (port_file) {
    if (auto cleared = clear_port_file(fs, *port_file); !cleared) {
      // Removal failure is only warned about, since the process is ending either way.
      CV_WARN(kStartupTarget, "Failed to remove port file {}: {}", port_file->string(),
              cleared.error().display());
    }
  }
}

}  // namespace orvel_endpoints
