// From FireQuery with a 200-token prefix to the first FindCompletions that
// answers with a completion, over TCP against the built program serving a
// planted XSmall model whose chain is taken from a source file of this
// repository. The floor, measured in the same run: the engine's own time from
// the same prefix to its first token tree (prompt evaluation and the first
// search step, in process through the engine harness on the same planted
// weights), plus one IsEnabled round trip for each of the two requests.
//
// Usage: bench_first_completion [--rounds N] [--file PATH]

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/served/served.h"
#include "dive/cpu_model/user_thread/testing/engine_harness.h"
#include "dive/cpu_model/user_thread/testing/planted_model.h"
#include "dive/orvel/gpt_encoder.h"
#include "tools/model_writer/model_writer.h"

namespace {

using WallClock = std::chrono::steady_clock;
using namespace cpu_model::user_thread;

constexpr std::size_t kPrefixTokens = 200;

double ms(WallClock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

std::size_t token_count(orvel::GptEncoder& encoder, const std::string& text) {
  return orvel::gpt_encode(encoder, text).value().ids.size();
}

// Prefixes of 200 tokens, each starting at another line of the text.
std::vector<std::string> prefixes(const std::string& text, int count) {
  auto encoder = orvel::shared_gpt_encoder();
  std::vector<std::string> out;
  std::size_t from = 0;
  for (int r = 0; r < count && from < text.size(); ++r) {
    std::string prefix;
    std::size_t end = from;
    while (end < text.size() && token_count(encoder, prefix) < kPrefixTokens) {
      end = std::min(text.find('\n', end + 1), text.size());
      prefix = text.substr(from, end - from);
    }
    while (!prefix.empty() && token_count(encoder, prefix) > kPrefixTokens) prefix.pop_back();
    out.push_back(prefix);
    // Seven lines further on for the next round.
    for (int l = 0; l < 7 && from < text.size(); ++l) from = text.find('\n', from) + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 8;
  std::string file = "dive/orvel_transport/selector.cpp";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::stoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--file")) file = argv[i + 1];
  }
  const std::string text = bench_served::read_source_file(file);
  // One warm-up round before the measured ones.
  const auto windows = prefixes(text, rounds + 1);
  if (windows.size() < 2) {
    std::fprintf(stderr, "%s is too short\n", file.c_str());
    return 1;
  }
  const auto arch = model_writer::architecture_of(orvel_protocol::ModelSize::XSmall);
  const auto chain = model_writer::planted_chain_of_text(text, arch.width - 1).value();

  // The floor first, alone on the machine's cores.
  std::vector<double> engine_ms;
  {
    EngineHarness harness(
        build_planted_model(model_writer::planted_plan_of(orvel_protocol::ModelSize::XSmall, chain))
            .value());
    auto encoder = orvel::shared_gpt_encoder();
    for (std::size_t r = 0; r < windows.size(); ++r) {
      auto ids = orvel::gpt_encode(encoder, windows[r]).value().ids;
      const std::size_t informs = harness.inform_count();
      const auto t0 = WallClock::now();
      harness.send(EditorState{file, PartialPrefix{ids, 0}, {}, std::nullopt});
      if (!harness.wait_for([](const Tagged<Inform>&) { return true; }, informs)) std::abort();
      const auto t1 = WallClock::now();
      if (!harness.wait_for_end(informs)) std::abort();
      if (r > 0) engine_ms.push_back(ms(t1 - t0));
    }
  }

  bench_served::ServedEngine engine("bench_first_completion", text);
  bench_served::Client client(engine.port());
  std::vector<double> trip_ms;
  for (int i = 0; i < 200; ++i) {
    const auto t0 = WallClock::now();
    client.ask(bench_served::is_enabled());
    trip_ms.push_back(ms(WallClock::now() - t0));
  }

  std::vector<double> first_ms;
  std::vector<int> polls;
  int missed = 0;
  for (std::size_t r = 0; r < windows.size(); ++r) {
    const std::string path = "round" + std::to_string(r) + ".cpp";
    const std::string find = bench_served::find_completions(path, windows[r]);
    const auto t0 = WallClock::now();
    client.ask(bench_served::fire_query(path, windows[r]));
    int asked = 0;
    bool answered = false;
    while (WallClock::now() - t0 < std::chrono::seconds(60)) {
      ++asked;
      if (bench_served::has_completion(client.ask(find))) {
        answered = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (r == 0) continue;
    if (!answered) {
      ++missed;
      continue;
    }
    first_ms.push_back(ms(WallClock::now() - t0));
    polls.push_back(asked);
  }

  using bench_served::percentile;
  const double trip = percentile(trip_ms, 0.5);
  const double floor = percentile(engine_ms, 0.5) + 2 * trip;
  std::printf("FireQuery with a 200-token prefix of %s to the first non-empty FindCompletions\n",
              file.c_str());
  std::printf("  rounds %zu answered, %d without a completion in 60 s\n", first_ms.size(), missed);
  std::printf("  floor: engine in process, prefix to first tree: median %.2f ms (p99 %.2f ms)\n",
              percentile(engine_ms, 0.5), percentile(engine_ms, 0.99));
  std::printf("  floor: IsEnabled round trip: median %.3f ms\n", trip);
  std::printf("  over TCP: median %.2f ms, p99 %.2f ms (median %.0f FindCompletions asked)\n",
              percentile(first_ms, 0.5), percentile(first_ms, 0.99),
              percentile(std::vector<double>(polls.begin(), polls.end()), 0.5));
  std::printf("  ratio to the floor (engine first tree + 2 round trips): median %.2f, p99 %.2f\n",
              percentile(first_ms, 0.5) / floor, percentile(first_ms, 0.99) / floor);
  return missed == 0 ? 0 : 1;
}
