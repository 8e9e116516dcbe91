// A second engine process for the model-lock tests: acquires one model the
// way the engine does, sharing the lock folder and the data folder with the
// test.
//   model-acquirer <data folder> <models service URL> <CA file> <model id>
// The models service is trusted through the process's TLS settings
// ("ca_certs=<CA file>"); the model comes from its list, its download
// information from it too, the model file over the shared HTTPS client.
// Logs go to standard error; the final download state is printed as one JSON
// line. Exit code 0 when the model was acquired, 1 when not, 2 for bad use.

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base/corvane_http_api/config.h"
#include "base/log/log.h"
#include "base/test_support/data_dir_fs.h"
#include "dive/orvel_local/download_test_support.h"
#include "dive/orvel_local/downloader.h"
#include "dive/orvel_local/downloader_v2.h"
#include "dive/orvel_local/model_lock.h"
#include "shared/models_api/models_api_client.h"

namespace {

class StderrLogger final : public logging::Logger {
 public:
  bool enabled(logging::Level, std::string_view) const override { return true; }
  void log(const logging::Record& r) override {
    std::fprintf(stderr, "%s %.*s %.*s\n", std::string(logging::level_name(r.level)).c_str(),
                 static_cast<int>(r.target.size()), r.target.data(),
                 static_cast<int>(r.message.size()), r.message.data());
  }
  void flush() override { std::fflush(stderr); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr,
                 "usage: model-acquirer <data folder> <service URL> <CA file> <model id>\n");
    return 2;
  }
  const std::filesystem::path data = argv[1];
  const std::string service = argv[2];
  const std::string model_id = argv[4];
  logging::set_logger(std::make_unique<StderrLogger>());
  logging::set_max_level(logging::Level::Trace);

  const std::vector<std::string> tls_entries = {std::string("ca_certs=") + argv[3]};
  corvane_http_api::config::replace_tls_settings(
      corvane_http_api::config::set_tls_config(tls_entries));

  models_api::models_api_client::ModelsApiClientConfig config;
  config.base_url = service;
  config.data_dir = [data] { return std::expected<std::filesystem::path, mock_fs::FsError>(data); };
  auto api = models_api::models_api_client::ModelsApiClient::create(std::move(config));
  if (!api) {
    std::fprintf(stderr, "models service: %s\n", api.error().message.c_str());
    return 2;
  }
  orvel_local::DownloadSettings settings;
  settings.meta_data_base_url = service;
  bool listed = false;
  for (const auto& model : (*api)->get_models()) {
    if (model.model_id == model_id) {
      settings.model = model;
      listed = true;
    }
  }
  if (!listed) {
    std::fprintf(stderr, "model %s is not listed\n", model_id.c_str());
    return 1;
  }
  orvel_local::reset_downloader(settings);

  test_support::DataDirFs fs(data);
  std::mutex api_lock;
  orvel_local::AcquisitionEnvironment env;
  env.fs = &fs;
  env.download_information = orvel_local::models_api_source(**api, api_lock);
  env.sleep = [](std::chrono::seconds) {};
  env.file_metadata = [](models_api::ModelSize, const std::string& hash) {
    auto metadata = orvel_local::testing::acquired_model().metadata;
    metadata.model_hash = hash;
    return metadata;
  };
  auto result = orvel_local::with_model_lock(env);
  if (!result) std::fprintf(stderr, "acquisition failed: %s\n", result.error().debug().c_str());
  std::printf("%s\n",
              orvel_local::download_state_json(orvel_local::current_download_state()->snapshot())
                  .dump()
                  .c_str());
  std::fflush(stdout);
  return result ? 0 : 1;
}
