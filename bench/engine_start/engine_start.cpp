// From the first request to the engine ready on an XSmall model from a warm
// file: the start of the local side split into loading (acquisition,
// processor check, assembly), tuning and the set-up of the engine's threads,
// against the plain load of the same file measured in the same run. The
// local side starts once per process, so each figure is one measurement.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>

#include "bench/floors/floors.h"
#include "dive/model_file_protocol/model_file.h"
#include "dive/orvel_endpoints/local/bridge.h"
#include "dive/orvel_local/tune_result.h"
#include "shared/orvel_protocol/meta_data_loader.h"
#include "tools/model_writer/model_writer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orvel_local::EngineMilestone;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void line(const char* figure, double s, double floor) {
  std::printf("%-56s %8.1f ms  ratio %.2f of the plain load\n", figure, s * 1e3, s / floor);
}

}  // namespace

int main() {
  const auto size = orvel_protocol::ModelSize::XSmall;
  fs::path path = fs::temp_directory_path() / ("bench_engine_start_" + std::to_string(::getpid()));
  const auto& params = orvel_protocol::meta_data_loader::builtin_record(size).params;
  auto written = model_writer::write_model_file(
      path, params, 1, {model_writer::HeaderForm::Current, std::vector<std::string>{"Go"}, "XS"});
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().c_str());
    return 1;
  }
  auto load = [&] {
    auto loaded = model_file_protocol::read_model_file(path, size, written->hash);
    if (!loaded) std::abort();
    return std::make_shared<const model_file_protocol::LoadedModelFile>(std::move(*loaded));
  };
  // Warms the page cache; then the floor: the plain load of the same file.
  (void)load();
  double plain = bench_floors::best_of(2, [&] { benchmark::DoNotOptimize(load()); });

  std::mutex mutex;
  std::condition_variable changed;
  std::map<EngineMilestone, Clock::time_point> at;
  orvel_endpoints::local::LocalBridgeOptions options;
  options.engine.acquire =
      [&]() -> std::expected<orvel_local::DownloadedModel, orvel_local::Error> {
    orvel_local::DownloadedModel model;
    model.metadata = orvel_protocol::meta_data_loader::builtin_model_metadata(size, written->hash);
    model.path = path.string();
    model.loaded_model = load();
    return model;
  };
  options.engine.on_milestone = [&](EngineMilestone m) {
    std::lock_guard lock(mutex);
    at[m] = Clock::now();
    changed.notify_all();
  };

  auto first_request = Clock::now();
  auto table = orvel_endpoints::local::start_local_bridge(std::move(options));
  {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::minutes(5),
                          [&] { return at.contains(EngineMilestone::Serving); })) {
      std::fprintf(stderr, "the engine side did not start\n");
      return 1;
    }
  }
  auto tuned = orvel_local::tune_result_slot().get();
  std::printf("threads: %u (the machine may be shared; figures are single runs)\n",
              std::thread::hardware_concurrency());
  std::printf("%-56s %8.1f ms\n", "floor: plain load of the XSmall model file (warm)", plain * 1e3);
  line("load: first request to model assembled",
       seconds(at[EngineMilestone::Loaded] - first_request), plain);
  line("tuning: 21 timed evaluations",
       seconds(at[EngineMilestone::Tuned] - at[EngineMilestone::Loaded]), plain);
  line("set-up: engine threads and channels",
       seconds(at[EngineMilestone::Serving] - at[EngineMilestone::Tuned]), plain);
  line("total: first request to engine ready",
       seconds(at[EngineMilestone::Serving] - first_request), plain);
  if (tuned) {
    std::printf("tuned: %llu beams, context length %llu\n",
                static_cast<unsigned long long>(tuned->beams),
                static_cast<unsigned long long>(tuned->context_length));
  }
  fs::remove(path);
  std::fflush(stdout);
  // The engine's threads run until the process ends.
  std::_Exit(0);
}
