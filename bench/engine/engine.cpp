// The search subsystem end to end on the smallest built-in size, against the
// forward passes it needs, measured in the same run: from an editor state with
// a 200-token prefix to the first token tree and to the end of the search,
// against the sum of the forward-pass times of the very calls it made (each
// call's shape evaluated directly on a second copy of the model); and a
// continued query (one more typed character) to its first tree, against one
// search step's forward pass.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/pool/pool.h"
#include "bench/floors/floors.h"
#include "bench/model_caches/model_caches.h"
#include "dive/cpu_model/forward.h"
#include "dive/cpu_model/testing/test_support.h"
#include "dive/cpu_model/user_thread/candidates.h"
#include "dive/cpu_model/user_thread/testing/engine_harness.h"
#include "dive/orvel/gpt_encoder.h"
#include "tools/model_writer/model_writer.h"

namespace {

using namespace cpu_model;
using namespace cpu_model::user_thread;
using WallClock = std::chrono::steady_clock;
using bench_floors::line;

constexpr int kReps = 5;
constexpr std::size_t kPrefix = 200;

double seconds(WallClock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// One CPU call as the worker saw it: per input, its tokens and cached positions.
using Shape = std::vector<std::pair<std::size_t, std::size_t>>;

struct Recorder {
  std::mutex mutex;
  std::vector<Shape> calls;

  // The calls made and the time when the latest tree went out.
  std::size_t calls_at_tree = 0;
  WallClock::time_point tree_time{};
  std::size_t trees = 0;

  void tree() {
    std::lock_guard lock(mutex);
    calls_at_tree = calls.size();
    tree_time = WallClock::now();
    ++trees;
  }
  // The call count and time when the latest tree went out.
  std::pair<std::size_t, WallClock::time_point> at_tree() {
    std::lock_guard lock(mutex);
    return {calls_at_tree, tree_time};
  }

  void record(const std::vector<const CpuWorkItem*>& items) {
    Shape shape;
    for (const CpuWorkItem* item : items) {
      std::size_t past = 0;
      for (const auto& piece : item->context) past += piece.tokens.size();
      shape.push_back({item->tokens.size(), past});
    }
    std::lock_guard lock(mutex);
    calls.push_back(std::move(shape));
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
  std::vector<Shape> since(std::size_t from, std::size_t to) {
    std::lock_guard lock(mutex);
    return {calls.begin() + from, calls.begin() + to};
  }
};

// The forward pass alone for call shapes, on a model of its own whose slots
// hold evaluated positions to cut back to.
class Floors {
 public:
  explicit Floors(CpuModel model) : model_(std::move(model)) {
    // Every slot filled to 219 positions.
    bench_model_caches::prefill(model_, kMaxPositions - 1);
    saved_ = model_.blocks.empty() ? 0 : model_.blocks[0].attn.items[0].heads[0].positions();
  }

  // Median seconds of the forward pass of one call of that shape.
  double of(const Shape& shape) {
    auto it = cache_.find(shape);
    if (it != cache_.end()) return it->second;
    std::vector<double> t;
    for (int r = 0; r < 5; ++r) {
      std::vector<ModelInput> batch;
      for (std::size_t k = 0; k < shape.size(); ++k) {
        cut(k, shape[k].second);
        std::vector<std::uint32_t> tokens(shape[k].first);
        for (std::size_t i = 0; i < tokens.size(); ++i) tokens[i] = 300 + 7 * i;
        batch.push_back({tokens, 0, std::vector<std::uint32_t>(shape[k].second, 100)});
      }
      auto t0 = WallClock::now();
      if (!evaluate_next_token_logits(model_, std::move(batch))) std::abort();
      t.push_back(seconds(WallClock::now() - t0));
    }
    return cache_[shape] = bench_floors::median(t);
  }

  // Measured again from here on (under another thread limit).
  void forget() { cache_.clear(); }

  double sum(const std::vector<Shape>& calls) {
    double s = 0;
    for (const auto& shape : calls) s += of(shape);
    return s;
  }

 private:
  void cut(std::size_t slot, std::size_t positions) {
    if (positions > saved_) std::abort();
    bench_model_caches::cut_slot(model_, slot, positions);
  }

  CpuModel model_;
  std::size_t saved_ = 0;
  std::map<Shape, double> cache_;
};

}  // namespace

int main() {
  auto arch = model_writer::architecture_of(orvel_protocol::ModelSize::XSmall);
  Floors floors(testing::seeded_model(arch, 1));
  auto encoder = orvel::shared_gpt_encoder();
  // The prefix index is built once per process, on the first constrained step.
  (void)process_vocabulary();

  std::string text;
  for (int i = 0; text.size() < 8000; ++i) {
    text += "def handler_" + std::to_string(i) + "(request, cache):\n    key = request.path[" +
            std::to_string(i) + ":]\n    return cache.get(key, default_" + std::to_string(i) +
            ")\n\n";
  }
  std::vector<TokenId> corpus = orvel::gpt_encode(encoder, text).value().ids;
  std::vector<TokenId> typed = orvel::gpt_encode_ordinary(encoder, "r").value().ids;

  Recorder recorder;
  EngineHarnessOptions options;
  options.context_length = kPrefix;
  options.beam_count = 3;
  options.max_generated = 16;
  options.on_cpu_call = [&](const std::vector<const CpuWorkItem*>& items) {
    recorder.record(items);
  };
  options.on_inform = [&](const Tagged<Inform>&) { recorder.tree(); };
  EngineHarness engine(testing::seeded_model(arch, 1), options);
  std::printf("model: XSmall (%llu blocks, width %llu); beams %llu, %llu generated tokens\n",
              static_cast<unsigned long long>(arch.n_layers),
              static_cast<unsigned long long>(arch.width),
              static_cast<unsigned long long>(options.beam_count),
              static_cast<unsigned long long>(options.max_generated));

  int round = 0;
  auto measure = [&](std::size_t threads) {
    floors.forget();
    std::vector<double> first_tree, end, first_floor, end_floor, cont, cont_floor;
    for (int r = 0; r < kReps + 1; ++r, ++round) {
      // A prefix the evaluator has not seen: every round starts elsewhere.
      auto from = corpus.begin() + 37 * round;
      EditorState state{"handlers.py", PartialPrefix{{from, from + kPrefix}, 0}, {}, std::nullopt};

      std::size_t informs = engine.inform_count(), calls = recorder.size();
      auto t0 = WallClock::now();
      engine.send(state);
      if (!engine.wait_for([](const Tagged<Inform>&) { return true; }, informs)) std::abort();
      // The first tree's own moment: later calls may have started meanwhile.
      auto [calls_first, t_first] = recorder.at_tree();
      if (!engine.wait_for_end(informs)) std::abort();
      auto [calls_end, t_end] = recorder.at_tree();

      // One more typed character on the same prefix.
      EditorState next = state;
      next.unstable = typed;
      informs = engine.inform_count();
      std::size_t calls_cont = recorder.size();
      auto t1 = WallClock::now();
      engine.send(next);
      if (!engine.wait_for([](const Tagged<Inform>&) { return true; }, informs)) std::abort();
      auto [calls_cont_first, t_cont] = recorder.at_tree();
      if (!engine.wait_for_end(informs)) std::abort();
      if (r == 0) continue;  // warm-up

      first_tree.push_back(seconds(t_first - t0));
      end.push_back(seconds(t_end - t0));
      first_floor.push_back(floors.sum(recorder.since(calls, calls_first)));
      end_floor.push_back(floors.sum(recorder.since(calls, calls_end)));
      cont.push_back(seconds(t_cont - t1));
      auto cont_calls = recorder.since(calls_cont, calls_cont_first);
      cont_floor.push_back(floors.of(recorder.since(calls, calls_end).back()));
      if (r == 1) {
        std::printf(
            "%zu thr: calls: %zu to the first tree, %zu to the end; continued query: %zu to its "
            "first tree\n",
            threads, calls_first - calls, calls_end - calls, cont_calls.size());
      }
    }
    using bench_floors::median;
    char figure[128];
    std::snprintf(figure, sizeof figure, "200-token prefix to first tree, %zu thr", threads);
    line("  floor: forward passes of those calls", median(first_floor) * 1e3, "ms");
    line(figure, median(first_tree) * 1e3, "ms", median(first_tree) / median(first_floor),
         "forward-pass floor", 1.3, "<=");
    std::snprintf(figure, sizeof figure, "200-token prefix to end of search, %zu thr", threads);
    line("  floor: forward passes of those calls", median(end_floor) * 1e3, "ms");
    line(figure, median(end) * 1e3, "ms", median(end) / median(end_floor), "forward-pass floor",
         1.5, "<=");
    std::snprintf(figure, sizeof figure, "one more typed character to first tree, %zu thr",
                  threads);
    line("  floor: forward pass of one search step", median(cont_floor) * 1e3, "ms");
    line(figure, median(cont) * 1e3, "ms", median(cont) / median(cont_floor), "one-step floor", 2.0,
         "<=");
  };
  measure(pool::thread_count());
  {
    // The same without the pool: the engine's own overhead stands out.
    pool::ThreadLimit one(1);
    measure(1);
  }
  return 0;
}
