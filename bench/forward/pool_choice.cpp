// Which data-parallel pool runs the engine's matrix work: the engine's own pool
// (pieces claimed from a shared counter on oneTBB's threads), oneTBB's
// work-stealing parallel_for, and OpenMP loops (dynamic and static schedules), on
// the work of a one-token step of the smallest model (its 25 dense layers cut
// into column pieces as the engine cuts them, and per block one region of 36
// small attention-sized tasks), with the machine otherwise idle and with one
// or two cores kept busy by other spinning threads, as an editor may keep them.
// Figures: median and 90th percentile of the step time.

#include <omp.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/pool/pool.h"
#include "bench/floors/floors.h"
#include "dive/matmul/matmul.h"

namespace {

using aligned::AlignedVec;
using aligned::f16;
using Clock = std::chrono::steady_clock;

struct Layer {
  std::size_t n_out, n_in;
  AlignedVec<f16> w, b;
};

using Body = std::function<void(std::size_t)>;

struct Backend {
  const char* name;
  std::function<void(std::size_t, const Body&)> run;
};

// oneTBB with one of its partitioners (auto_partitioner is its default).
template <class Partitioner>
void tbb_run(std::size_t n, const Body& body) {
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, n, 1),
      [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i < r.end(); ++i) body(i);
      },
      Partitioner());
}

void engine_pool(std::size_t n, const Body& body) {
  pool::parallel_for(n, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) body(i);
  });
}

void omp_dynamic(std::size_t n, const Body& body) {
#pragma omp parallel for schedule(dynamic, 1)
  for (std::size_t i = 0; i < n; ++i) body(i);
}

void omp_static(std::size_t n, const Body& body) {
#pragma omp parallel for schedule(static)
  for (std::size_t i = 0; i < n; ++i) body(i);
}

}  // namespace

int main(int argc, char** argv) {
  // One pool per process when named (the other pool's idle threads then
  // cannot interfere): engine-pool, oneTBB, omp-dynamic or omp-static.
  const std::string only = argc > 1 ? argv[1] : "";
  if (only.empty()) {
    // Each pool in a process of its own.
    for (const char* name : {"engine-pool", "oneTBB", "omp-dynamic", "omp-static"}) {
      std::string command = std::string(argv[0]) + " " + name;
      if (std::system(command.c_str()) != 0) return 1;
    }
    return 0;
  }
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::printf("%s: %u threads (OpenMP: %d)\n", only.c_str(), threads, omp_get_max_threads());

  std::vector<Layer> layers;
  auto add = [&](std::size_t n_out, std::size_t n_in) {
    layers.push_back({n_out, n_in,
                      AlignedVec<f16>::from_vec(bench_floors::random_values(n_out * n_in, n_out)),
                      AlignedVec<f16>::from_vec(bench_floors::random_values(n_out, 3))});
  };
  for (int block = 0; block < 6; ++block) {
    add(2304, 768);
    add(768, 768);
    add(3072, 768);
    add(768, 3072);
  }
  add(50257, 768);
  auto xs = AlignedVec<float>::zeroed(3072);
  auto y = AlignedVec<f16>::zeroed(50257);
  // Attention-sized tasks: 200 cached positions of 64 values per head.
  const std::size_t kHeads = 36, kPositions = 200, kHeadDim = 64;
  std::vector<AlignedVec<f16>> keys;
  for (std::size_t h = 0; h < kHeads; ++h) {
    keys.push_back(
        AlignedVec<f16>::from_vec(bench_floors::random_values(kPositions * kHeadDim, h)));
  }
  auto q = AlignedVec<f16>::from_vec(bench_floors::random_values(kHeadDim, 5));
  std::vector<AlignedVec<float>> scores;
  for (std::size_t h = 0; h < kHeads; ++h) scores.push_back(AlignedVec<float>::zeroed(kPositions));

  auto step = [&](const Backend& backend) {
    for (std::size_t l = 0; l < layers.size(); ++l) {
      const Layer& layer = layers[l];
      const std::size_t chunks = (layer.n_out + 7) / 8;
      const std::size_t by_size = (256u << 10) / (8 * layer.n_in * 2);
      const std::size_t per =
          std::max<std::size_t>(6, std::min(by_size, chunks / (8 * threads)) / 6 * 6);
      const std::size_t pieces = (chunks + per - 1) / per;
      backend.run(pieces, [&](std::size_t p) {
        std::size_t i = p * per * 8;
        std::size_t len = std::min((p + 1) * per * 8, layer.n_out) - i;
        matmul::matmul_f16_widened(layer.n_in, layer.n_out, 1, len, layer.w.data() + i * layer.n_in,
                                   layer.b.data() + i, xs.data(), y.data() + i);
      });
      if (l % 4 == 0 && l + 1 < layers.size()) {
        backend.run(kHeads, [&](std::size_t h) {
          matmul::matvec_f16_f32(kHeadDim, kPositions, keys[h].data(), nullptr, q.data(),
                                 scores[h].data());
        });
      }
    }
  };

  std::vector<Backend> backends;
  if (only == "engine-pool") backends.push_back({"engine pool", engine_pool});
  if (only == "oneTBB")
    backends.push_back({"oneTBB, simple partitioner", tbb_run<tbb::simple_partitioner>});
  if (only == "oneTBB-auto")
    backends.push_back({"oneTBB, auto partitioner", tbb_run<tbb::auto_partitioner>});
  if (only == "oneTBB-static") {
    backends.push_back({"oneTBB, static partitioner", tbb_run<tbb::static_partitioner>});
  }
  if (only == "omp-dynamic") {
    backends.push_back({"OpenMP, dynamic schedule", omp_dynamic});
  }
  if (only == "omp-static") {
    backends.push_back({"OpenMP, static schedule", omp_static});
  }
  for (int busy_cores : {0, 1, 2}) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < busy_cores; ++i) {
      busy.emplace_back([&] {
        while (!stop.load(std::memory_order_relaxed)) {
        }
      });
    }
    std::vector<std::vector<double>> times(std::size(backends));
    for (int round = 0; round < 4; ++round) {
      for (std::size_t b = 0; b < std::size(backends); ++b) {
        // Let the other pool's spinning threads go to sleep first.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        step(backends[b]);
        for (int r = 0; r < 5; ++r) {
          auto t0 = Clock::now();
          step(backends[b]);
          times[b].push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        }
      }
    }
    stop = true;
    for (auto& t : busy) t.join();
    for (std::size_t b = 0; b < std::size(backends); ++b) {
      auto& t = times[b];
      std::sort(t.begin(), t.end());
      char figure[128];
      std::snprintf(figure, sizeof figure, "%s, %d core%s busy: median step", backends[b].name,
                    busy_cores, busy_cores == 1 ? "" : "s");
      bench_floors::line(figure, t[t.size() / 2] * 1e3, "ms");
      std::snprintf(figure, sizeof figure, "%s, %d core%s busy: 90th percentile", backends[b].name,
                    busy_cores, busy_cores == 1 ? "" : "s");
      bench_floors::line(figure, t[t.size() * 9 / 10] * 1e3, "ms");
    }
  }
  return 0;
}
