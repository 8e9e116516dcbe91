// Speed of the forward pass against floors measured in the same run
// (bench/floors): a one-token step against the time to read the model's
// weights once at the machine's read bandwidth, a 16-token chunk against its
// multiply-adds at the machine's fused multiply-add peak. Each step runs on
// all threads of the pool and on one thread, each against the floor of the
// same thread count; medians of repeated steps.
//
// With --profile it runs one chosen step over and over for a while and
// nothing else, for a sampling profiler to look at (bench/forward/profile).

#include "dive/cpu_model/forward.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/pool/pool.h"
#include "bench/floors/floors.h"
#include "bench/model_caches/model_caches.h"
#include "dive/cpu_model/testing/test_support.h"
#include "dive/cpu_model/user_thread/candidates.h"
#include "tools/model_writer/model_writer.h"

namespace {

using cpu_model::CpuModel;
using cpu_model::ModelInput;
using Clock = std::chrono::steady_clock;
using bench_floors::line;
using bench_floors::Spread;
using bench_model_caches::cut_caches;
using bench_model_caches::prefill;

// Cached positions of the one-token steps: a prompt of a few lines.
constexpr std::size_t kCached = 200;
// Far larger than any last-level cache, so no pass is served from one.
constexpr std::size_t kLargeBuffer = std::size_t{2} << 30;
// The bandwidth of a shared machine drifts by tens of percent within seconds
// (other programs' memory traffic), so steps and read passes are taken in
// alternating blocks: both see the same machine. Per block, passes over each
// buffer, then one unmeasured step (the caches back to the steps' state) and
// the measured ones.
constexpr int kPassesPerBlock = 3;
// Ratios against the cache-resident floor get their own line only when that
// floor differs from the large buffer's by more than this share.
constexpr double kCacheDifference = 0.03;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Bytes a one-token step must read: every dense weight matrix and bias once,
// the token table once more as the output layer.
double weight_bytes(const CpuModel& m) {
  double bytes = 0;
  auto dense = [&](const cpu_model::BatchedDense& l) {
    bytes += 2.0 * static_cast<double>(l.c.weights->len() + l.c.bias->len());
  };
  for (const auto& b : m.blocks) {
    dense(b.c_attn);
    dense(b.attn_c_proj);
    dense(b.c_fc);
    dense(b.mlp_c_proj);
  }
  dense(m.logits_layer);
  return bytes;
}

// Median and 90th percentile of `reps` calls after three unmeasured ones;
// `before` runs ahead of each call, outside the timing.
Spread time_calls(int reps, const std::function<void()>& before,
                  const std::function<void()>& call) {
  std::vector<double> t;
  for (int r = 0; r < reps + 3; ++r) {
    before();
    auto t0 = Clock::now();
    call();
    double s = seconds_since(t0);
    if (r >= 3) t.push_back(s);
  }
  return bench_floors::spread(t);
}

std::vector<ModelInput> one_token_batch(std::size_t inputs, std::size_t past) {
  std::vector<ModelInput> batch;
  for (std::size_t k = 0; k < inputs; ++k) {
    std::vector<std::uint32_t> p(past);
    for (std::size_t i = 0; i < past; ++i) p[i] = i * 37 % 50000;
    batch.push_back({{static_cast<std::uint32_t>(100 + k)}, static_cast<std::int32_t>(k), p});
  }
  return batch;
}

// How the inputs' caches stand: the beams of one search share their
// context's cached positions (the prefill gives every slot the same ones,
// and the engine's call loop finds this from the beams' pieces); unrelated
// inputs share nothing.
enum class Caches { Shared, Apart };

// Says how the caches stand for the next call.
void set_sharing(CpuModel& m, std::size_t inputs, Caches caches) {
  m.shared_cache = {};
  if (inputs < 2 || caches == Caches::Apart) return;
  for (std::size_t k = 0; k < inputs; ++k) m.shared_cache.slots.push_back(k);
  m.shared_cache.positions = kCached;
}

void one_token_step(CpuModel& m, std::size_t inputs, Caches caches = Caches::Shared) {
  set_sharing(m, inputs, caches);
  const bool ok =
      cpu_model::evaluate_next_token_logits(m, one_token_batch(inputs, kCached)).has_value();
  m.shared_cache = {};
  if (!ok) std::abort();
}

CpuModel build_model(const char* name, orvel_protocol::ModelSize size) {
  auto t0 = Clock::now();
  CpuModel m = cpu_model::testing::seeded_model(model_writer::architecture_of(size), 1);
  char figure[128];
  std::snprintf(figure, sizeof figure, "%s: building the seeded model", name);
  line(figure, seconds_since(t0), "s");
  t0 = Clock::now();
  prefill(m, kCached);
  std::snprintf(figure, sizeof figure, "%s: filling %zu cached positions", name, kCached);
  line(figure, seconds_since(t0), "s");
  return m;
}

// The share of the process's anonymous memory (weights, floor buffers) on
// huge pages, from /proc/self/smaps_rollup; -1 when it does not say. The
// kernel gives huge pages only while it finds free 2 MiB blocks, and reads
// through small pages are slower, so floors and steps are only comparable
// when both got them.
double huge_page_share() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string text;
  double anonymous = -1, huge = -1;
  while (std::getline(in, text)) {
    double kb = 0;
    if (std::sscanf(text.c_str(), "Anonymous: %lf", &kb) == 1) anonymous = kb;
    if (std::sscanf(text.c_str(), "AnonHugePages: %lf", &kb) == 1) huge = kb;
  }
  return anonymous > 0 && huge >= 0 ? huge / anonymous : -1;
}

// The buffers of the read floors: one far larger than the caches, one of the
// model's weight size that the caches may partly hold.
struct ReadBuffers {
  const aligned::AlignedVec<aligned::f16>& large;
  const aligned::AlignedVec<aligned::f16>& resident;
};

// Steps of one shape with the read bandwidths measured beside them, at the
// pool's present thread limit.
struct StepFigures {
  Spread step;
  double large;     // bytes per second, median of the passes beside the steps
  double resident;  // the same over the weight-sized buffer
};

// The one-input and the three-input step, measured in turns within each
// block (after one unmeasured turn), so that their ratio compares steps of
// the same moment as well.
struct StepPair {
  StepFigures one;
  StepFigures three;
  // Three inputs whose caches share nothing.
  StepFigures three_apart;
};

StepPair steps_beside_floors(CpuModel& m, int blocks, int per_block, const ReadBuffers& buffers) {
  std::vector<double> one, three, apart, large, resident;
  for (int b = 0; b < blocks; ++b) {
    for (int r = 0; r < kPassesPerBlock; ++r) {
      large.push_back(bench_floors::pool_read_pass(buffers.large));
    }
    bench_floors::pool_read_pass(buffers.resident);
    for (int r = 0; r < kPassesPerBlock; ++r) {
      resident.push_back(bench_floors::pool_read_pass(buffers.resident));
    }
    for (int r = 0; r <= per_block; ++r) {
      for (int kind = 0; kind < 3; ++kind) {
        cut_caches(m, kCached);
        auto t0 = Clock::now();
        one_token_step(m, kind == 0 ? 1 : 3, kind == 2 ? Caches::Apart : Caches::Shared);
        if (r > 0) (kind == 0 ? one : kind == 1 ? three : apart).push_back(seconds_since(t0));
      }
    }
  }
  const double l = bench_floors::median(large), c = bench_floors::median(resident);
  return {{bench_floors::spread(one), l, c},
          {bench_floors::spread(three), l, c},
          {bench_floors::spread(apart), l, c}};
}

// The step's ratio to the weight-read floor beside it; a second line against
// the cache-resident floor where that one differs.
void step_lines(const char* figure, const StepFigures& f, double bytes, double goal) {
  const Spread& t = f.step;
  line(figure, t.median * 1e3, "ms", t.median * f.large / bytes, "weight-read floor", goal, "<=");
  line("  read bandwidth beside it, 2 GiB buffer", f.large / 1e9, "GB/s");
  if (std::abs(f.resident / f.large - 1) > kCacheDifference) {
    line("  the same against the cache-resident floor", t.median * 1e3, "ms",
         t.median * f.resident / bytes, "cache-resident floor");
    line("  read bandwidth beside it, weight-sized buffer", f.resident / 1e9, "GB/s",
         f.resident / f.large, "2 GiB buffer's");
  }
  line("  its 90th percentile", t.p90 * 1e3, "ms", t.p90 / t.median, "median");
}

// The machine's peaks, and those of 256-bit chains: the kernels' own width
// where the processor has no 512-bit registers, and the floor that the
// chunk's goal was first set against.
struct Peaks {
  double fma;
  double fma_1;
  double fma_256;
  double fma_256_1;
};

void bench_size(const char* name, orvel_protocol::ModelSize size, const Peaks& peaks,
                const aligned::AlignedVec<aligned::f16>& large, unsigned threads) {
  CpuModel m = build_model(name, size);
  const double bytes = weight_bytes(m);
  char figure[128];
  std::snprintf(figure, sizeof figure, "%s: weights read per one-token step", name);
  line(figure, bytes / 1e6, "MB");
  const auto resident = bench_floors::read_buffer(static_cast<std::size_t>(bytes));
  const ReadBuffers buffers{large, resident};
  std::snprintf(figure, sizeof figure, "%s: process memory on huge pages", name);
  line(figure, huge_page_share() * 100, "%");

  // One-token steps at the pool's threads and at one thread: one input, and
  // the three of a search's beams.
  const bool xsmall = size == orvel_protocol::ModelSize::XSmall;
  StepFigures step[2][2];  // [one thread?][three inputs?]
  for (int single = 0; single < 2; ++single) {
    std::optional<pool::ThreadLimit> limit;
    if (single == 1) limit.emplace(1);
    const unsigned thr = single == 1 ? 1 : threads;
    const int blocks = single == 1 && !xsmall ? 5 : 8;
    const StepPair pair = steps_beside_floors(m, blocks, 8, buffers);
    step[single][0] = pair.one;
    step[single][1] = pair.three;
    for (int three = 0; three < 2; ++three) {
      const std::size_t inputs = three == 1 ? 3 : 1;
      std::snprintf(figure, sizeof figure, "%s: one-token step, %zu input%s, %zu cached, %u thr",
                    name, inputs, inputs == 1 ? "" : "s", kCached, thr);
      const double goal = single == 1 && inputs == 1 ? 1.25 : -1;
      step_lines(figure, step[single][three], bytes, goal);
    }
    std::snprintf(figure, sizeof figure, "%s: 3 inputs against 1 input, %u thr", name, thr);
    line(figure, step[single][1].step.median * 1e3, "ms",
         step[single][1].step.median / step[single][0].step.median, "the 1-input step",
         single == 1 ? 1.3 : 1.15, "<=");
    line("  the same, 3 inputs whose caches share nothing", pair.three_apart.step.median * 1e3,
         "ms", pair.three_apart.step.median / step[single][0].step.median, "the 1-input step");
  }
  const double bandwidth = step[0][0].large;

  // A 16-token chunk on an empty slot: its multiply-adds are the blocks' dense
  // products for 16 rows, the attention over 1..16 positions and one row of
  // the output layer (only the last token's scores are asked for).
  const double d = static_cast<double>(m.d_model), layers = static_cast<double>(m.blocks.size());
  const double v = static_cast<double>(m.vocab_size());
  const double fmas = 16 * layers * 12 * d * d + 136 * 2 * d * layers + v * d;
  const double compute_floor = fmas / peaks.fma;
  std::vector<std::uint32_t> chunk;
  for (std::uint32_t i = 0; i < 16; ++i) chunk.push_back(i * 991 % 50000);
  auto chunk_call = [&] {
    if (!cpu_model::evaluate_next_token_logits(m, {ModelInput{chunk, 0, {}}})) std::abort();
  };
  auto timing = time_calls(
      10, [&] { cut_caches(m, 0); }, chunk_call);
  // The same multiply-adds, but no layer faster than reading its weights:
  // with many threads the one-row output layer (the whole token table) is
  // bound by the read, not by the arithmetic.
  const double blocks_floor =
      std::max(16 * layers * 12 * d * d / peaks.fma, (bytes - 2 * v * d) / bandwidth);
  const double read_bound_floor = blocks_floor + 136 * 2 * d * layers / peaks.fma +
                                  std::max(v * d / peaks.fma, 2 * v * d / bandwidth);
  std::snprintf(figure, sizeof figure, "%s: floor, 16-token chunk multiply-adds / FMA peak", name);
  line(figure, compute_floor * 1e3, "ms");
  std::snprintf(figure, sizeof figure, "%s: floor, same, no layer faster than its weight read",
                name);
  line(figure, read_bound_floor * 1e3, "ms");
  const double floor_256 = fmas / peaks.fma_256;
  const bool same_peak = peaks.fma_256 >= peaks.fma;
  std::snprintf(figure, sizeof figure, "%s: 16-token chunk, next-token scores, %u thr", name,
                threads);
  line(figure, timing.median * 1e3, "ms", timing.median / compute_floor,
       same_peak ? "FMA floor" : "FMA floor, 512-bit", 1.6, "<=");
  if (!same_peak) {
    line("  the same against the 256-bit FMA floor", timing.median * 1e3, "ms",
         timing.median / floor_256, "256-bit FMA floor", 1.6, "<=");
  }
  line("  the same against the read-bound floor", timing.median * 1e3, "ms",
       timing.median / read_bound_floor, "read-bound floor");
  {
    // The same on one thread, against one core's peak: the arithmetic
    // without the pool.
    pool::ThreadLimit one(1);
    auto single = time_calls(
        5, [&] { cut_caches(m, 0); }, chunk_call);
    const double floor_1 = fmas / peaks.fma_1;
    std::snprintf(figure, sizeof figure, "%s: 16-token chunk, next-token scores, 1 thr", name);
    line(figure, single.median * 1e3, "ms", single.median / floor_1, "1-thread FMA floor", 2.0,
         "<=");
    if (!same_peak) {
      line("  the same against the 1-thread 256-bit FMA floor", single.median * 1e3, "ms",
           single.median * peaks.fma_256_1 / fmas, "1-thread 256-bit FMA floor");
    }
  }
  auto all_rows = time_calls(
      10, [&] { cut_caches(m, 0); },
      [&] {
        if (!cpu_model::evaluate_model(m, {ModelInput{chunk, 0, {}}})) std::abort();
      });
  std::snprintf(figure, sizeof figure, "%s: 16-token chunk, scores of all 16 rows, %u thr", name,
                threads);
  line(figure, all_rows.median * 1e3, "ms", all_rows.median / timing.median,
       "next-token-only chunk");

  // The editor busy on one core: the step degrades by about that core's
  // share, not by a stalled barrier. The busy core is another process, as
  // the editor is. Blocks with and without it alternate, so drift of the
  // machine moves both alike.
  std::vector<double> calm, contended;
  for (int b = 0; b < 8; ++b) {
    pid_t busy = -1;
    if (b % 2 == 1) {
      // A program of its own, not a fork of this one: a forked child would
      // share this process's pages copy-on-write, and every write of the
      // step would then pay for a page copy.
      char sh[] = "sh", dash_c[] = "-c", loop[] = "while :; do :; done";
      char* argv[] = {sh, dash_c, loop, nullptr};
      if (posix_spawnp(&busy, "sh", nullptr, nullptr, argv, environ) != 0) std::abort();
    }
    for (int r = 0; r <= 15; ++r) {
      cut_caches(m, kCached);
      auto t0 = Clock::now();
      one_token_step(m, 1);
      if (r > 0) (busy > 0 ? contended : calm).push_back(seconds_since(t0));
    }
    if (busy > 0) {
      kill(busy, SIGKILL);
      waitpid(busy, nullptr, 0);
    }
  }
  const Spread free_cores = bench_floors::spread(calm);
  const Spread one_busy = bench_floors::spread(contended);
  std::snprintf(figure, sizeof figure, "%s: one-token step, 1 input, %u thr, every core free", name,
                threads);
  line(figure, free_cores.median * 1e3, "ms");
  line("  its 90th percentile", free_cores.p90 * 1e3, "ms");
  std::snprintf(figure, sizeof figure, "%s: the same, one core busy elsewhere", name);
  line(figure, one_busy.median * 1e3, "ms", one_busy.median / free_cores.median, "free-core median",
       1.1, "<=");
  line("  its 90th percentile", one_busy.p90 * 1e3, "ms", one_busy.p90 / free_cores.p90,
       "free-core 90th percentile", 1.25, "<=");
}

// The step as the search makes it: the forward pass, then the best
// candidates of each input's scores, the inputs side by side on the pool.
[[gnu::noinline]] void step_and_select(CpuModel& m, std::size_t inputs) {
  set_sharing(m, inputs, Caches::Shared);
  auto scores = cpu_model::evaluate_next_token_logits(m, one_token_batch(inputs, kCached));
  m.shared_cache = {};
  if (!scores) std::abort();
  pool::parallel_for(scores->size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (cpu_model::user_thread::unconstrained_candidates((*scores)[i]).first.empty()) {
        std::abort();
      }
    }
  });
}

int usage() {
  std::fprintf(stderr,
               "usage: bench_forward\n"
               "       bench_forward --profile xsmall|medium <inputs>|chunk <threads> <seconds>\n"
               "       bench_forward --pair xsmall|medium <threads> <seconds>\n");
  return 2;
}

std::optional<orvel_protocol::ModelSize> size_named(const std::string& name) {
  if (name == "xsmall") return orvel_protocol::ModelSize::XSmall;
  if (name == "medium") return orvel_protocol::ModelSize::Medium;
  return std::nullopt;
}

// The one-input and the three-input step in turns on `threads` threads for
// `seconds`, and their medians' ratio: a quick look at one goal line, for
// trying a change without the whole run.
int pair(int argc, char** argv) {
  if (argc != 5) return usage();
  const auto size = size_named(argv[2]);
  const long threads = std::strtol(argv[3], nullptr, 10);
  const double seconds = std::strtod(argv[4], nullptr);
  if (!size || threads < 1 || seconds <= 0) return usage();
  CpuModel m = build_model(argv[2], *size);
  pool::ThreadLimit limit(static_cast<std::size_t>(threads));
  std::vector<double> t[3];
  const auto start = Clock::now();
  for (int r = 0; seconds_since(start) < seconds; ++r) {
    for (int kind = 0; kind < 3; ++kind) {
      cut_caches(m, kCached);
      auto t0 = Clock::now();
      one_token_step(m, kind == 0 ? 1 : 3, kind == 2 ? Caches::Apart : Caches::Shared);
      if (r > 0) t[kind].push_back(seconds_since(t0));
    }
  }
  const Spread one = bench_floors::spread(t[0]), three = bench_floors::spread(t[1]),
               apart = bench_floors::spread(t[2]);
  std::printf(
      "1 input: median %.3f ms; 3 inputs: median %.3f ms, ratio %.3f; 3 inputs whose caches "
      "share nothing: median %.3f ms, ratio %.3f\n",
      one.median * 1e3, three.median * 1e3, three.median / one.median, apart.median * 1e3,
      apart.median / one.median);
  return 0;
}

// Builds the model, then runs the one-token step of `inputs` inputs at
// kCached positions, and the selection of each input's best candidates, on
// `threads` threads for `seconds`; with "chunk" instead of a number of inputs,
// the 16-token chunk on an empty slot. A line
// "profiling: pid N" says when the steps begin.
int profile(int argc, char** argv) {
  if (argc != 6) return usage();
  const std::string size_name = argv[2];
  const auto named = size_named(size_name);
  if (!named) return usage();
  const orvel_protocol::ModelSize size = *named;
  const bool chunk = std::string(argv[3]) == "chunk";
  const long inputs = chunk ? 1 : std::strtol(argv[3], nullptr, 10);
  const long threads = std::strtol(argv[4], nullptr, 10);
  const double seconds = std::strtod(argv[5], nullptr);
  if (inputs < 1 || inputs > 3 || threads < 1 || seconds <= 0) return usage();
  std::vector<std::uint32_t> tokens;
  for (std::uint32_t i = 0; i < 16; ++i) tokens.push_back(i * 991 % 50000);

  CpuModel m = build_model(size_name.c_str(), size);
  pool::ThreadLimit limit(static_cast<std::size_t>(threads));
  for (int r = 0; r < 5; ++r) {
    cut_caches(m, kCached);
    one_token_step(m, static_cast<std::size_t>(inputs));
  }
  std::printf("profiling: pid %d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  std::vector<double> t;
  const auto start = Clock::now();
  while (seconds_since(start) < seconds) {
    cut_caches(m, chunk ? 0 : kCached);
    auto t0 = Clock::now();
    if (chunk) {
      if (!cpu_model::evaluate_next_token_logits(m, {ModelInput{tokens, 0, {}}})) std::abort();
    } else {
      step_and_select(m, static_cast<std::size_t>(inputs));
    }
    t.push_back(seconds_since(t0));
  }
  const Spread s = bench_floors::spread(t);
  std::printf("steps: %zu, median %.3f ms, 90th percentile %.3f ms\n", t.size(), s.median * 1e3,
              s.p90 * 1e3);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    if (std::string(argv[1]) == "--profile") return profile(argc, argv);
    if (std::string(argv[1]) == "--pair") return pair(argc, argv);
    return usage();
  }
  const unsigned threads = static_cast<unsigned>(pool::thread_count());
  std::printf("pool threads: %u (the calling thread included)\n", threads);
  const Peaks peaks{bench_floors::fma_peak(threads), bench_floors::fma_peak(1),
                    bench_floors::fma_peak(threads, false), bench_floors::fma_peak(1, false)};
  line("floor: FMA peak, pool threads", peaks.fma / 1e9, "Glane/s");
  line("floor: FMA peak, 1 thread", peaks.fma_1 / 1e9, "Glane/s");
  line("floor: FMA peak of 256-bit chains, pool threads", peaks.fma_256 / 1e9, "Glane/s");
  line("floor: FMA peak of 256-bit chains, 1 thread", peaks.fma_256_1 / 1e9, "Glane/s");
  const auto large = bench_floors::read_buffer(kLargeBuffer);
  bench_size("XSmall", orvel_protocol::ModelSize::XSmall, peaks, large, threads);
  bench_size("Medium", orvel_protocol::ModelSize::Medium, peaks, large, threads);
  return 0;
}
