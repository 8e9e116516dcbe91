// Editors typing a source file of this repository character by character
// against the built program, each keystroke sending a FireQuery and then a
// FindCompletions, as an editor does; the planted XSmall model's chain is
// taken from the typed file. For 1, 4 and 8 editors at once (each typing
// from another line of the file, on an engine of its own): the latency from
// keystroke to the FindCompletions reply that holds a completion (p50, p99),
// the share of keystrokes so answered, and the engine's CPU time per
// keystroke from /proc/<pid>/stat. Floors of the same run: two IsEnabled
// round trips (the two requests of a keystroke) measured before typing; the
// CPU time is also given as the cores it kept busy while the editors typed.
//
// Usage: bench_typing [--rate CHARS_PER_SECOND] [--chars N] [--file PATH]
// (defaults 10 characters per second, 300 keystrokes per editor).

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/served/served.h"

namespace {

using WallClock = std::chrono::steady_clock;

double ms(WallClock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Typed {
  std::vector<double> latency_ms;  // of the keystrokes answered with a completion
  std::vector<double> fire_ms;     // the FireQuery round trip of every keystroke
  std::size_t keystrokes = 0;
};

// One editor typing `chars` characters of text from `from`, on schedule.
Typed type(std::uint16_t port, const std::string& path, const std::string& text, std::size_t from,
           std::size_t chars, double rate, WallClock::time_point start) {
  bench_served::Client client(port);
  Typed typed;
  const auto interval = std::chrono::duration<double>(1.0 / rate);
  for (std::size_t i = 0; i < chars && from + i < text.size(); ++i) {
    std::this_thread::sleep_until(
        start + std::chrono::duration_cast<WallClock::duration>(interval * static_cast<double>(i)));
    const std::string prefix = text.substr(from, i + 1);
    const auto t0 = WallClock::now();
    client.ask(bench_served::fire_query(path, prefix));
    typed.fire_ms.push_back(ms(WallClock::now() - t0));
    const bool answered =
        bench_served::has_completion(client.ask(bench_served::find_completions(path, prefix)));
    if (answered) typed.latency_ms.push_back(ms(WallClock::now() - t0));
    ++typed.keystrokes;
  }
  return typed;
}

}  // namespace

int main(int argc, char** argv) {
  double rate = 10;
  std::size_t chars = 300;
  std::string file = "dive/orvel_transport/selector.cpp";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rate")) rate = std::stod(argv[i + 1]);
    if (!std::strcmp(argv[i], "--chars")) chars = std::stoul(argv[i + 1]);
    if (!std::strcmp(argv[i], "--file")) file = argv[i + 1];
  }
  const std::string text = bench_served::read_source_file(file);
  if (text.empty()) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return 1;
  }
  std::printf("typing %s at %.0f characters per second, %zu keystrokes per editor\n", file.c_str(),
              rate, chars);

  using bench_served::percentile;
  for (unsigned editors : {1u, 4u, 8u}) {
    bench_served::ServedEngine engine("bench_typing", text);
    std::vector<double> trip_ms;
    {
      bench_served::Client client(engine.port());
      for (int i = 0; i < 200; ++i) {
        const auto t0 = WallClock::now();
        client.ask(bench_served::is_enabled());
        trip_ms.push_back(ms(WallClock::now() - t0));
      }
    }

    // The model loaded and searched once, and the engine idle again, so that
    // its start is not counted against the keystrokes.
    {
      bench_served::Client client(engine.port());
      const std::string warm = text.substr(0, 200);
      client.ask(bench_served::fire_query("warm.cpp", warm));
      const auto deadline = WallClock::now() + std::chrono::seconds(120);
      while (!bench_served::has_completion(
                 client.ask(bench_served::find_completions("warm.cpp", warm))) &&
             WallClock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      for (double before = -1, now = bench_served::cpu_seconds(engine.pid());
           now - before > 0.01 && WallClock::now() < deadline;
           before = now, now = bench_served::cpu_seconds(engine.pid())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }

    std::vector<Typed> typed(editors);
    std::vector<std::thread> threads;
    const double cpu0 = bench_served::cpu_seconds(engine.pid());
    const auto start = WallClock::now() + std::chrono::milliseconds(50);
    for (unsigned e = 0; e < editors; ++e) {
      // Each editor starts at another line of the file.
      std::size_t from = 0;
      for (unsigned l = 0; l < 20 * e && from < text.size(); ++l) from = text.find('\n', from) + 1;
      if (from >= text.size()) from = 0;
      threads.emplace_back([&, e, from] {
        typed[e] = type(engine.port(), "editor" + std::to_string(e) + ".cpp", text, from, chars,
                        rate, start);
      });
    }
    for (auto& t : threads) t.join();
    const double cpu = bench_served::cpu_seconds(engine.pid()) - cpu0;
    const double wall = std::chrono::duration<double>(WallClock::now() - start).count();

    std::vector<double> all, fire;
    std::size_t keystrokes = 0;
    for (const auto& t : typed) {
      all.insert(all.end(), t.latency_ms.begin(), t.latency_ms.end());
      fire.insert(fire.end(), t.fire_ms.begin(), t.fire_ms.end());
      keystrokes += t.keystrokes;
    }
    const double floor = 2 * percentile(trip_ms, 0.5);
    const double per_key_ms = cpu * 1e3 / static_cast<double>(keystrokes);
    std::printf(
        "  %u editor(s): keystroke to completion p50 %.3f ms, p99 %.3f ms (floor: two IsEnabled "
        "round trips %.3f ms; ratio p50 %.2f, p99 %.2f)\n",
        editors, percentile(all, 0.5), percentile(all, 0.99), floor, percentile(all, 0.5) / floor,
        percentile(all, 0.99) / floor);
    std::printf(
        "    answered with a completion: %zu of %zu keystrokes (%.1f%%); engine CPU %.2f ms per "
        "keystroke (%.2f cores busy on average while typing); FireQuery round trip p50 %.3f ms, "
        "p99 %.3f ms\n",
        all.size(), keystrokes, 100.0 * static_cast<double>(all.size()) / keystrokes, per_key_ms,
        cpu / wall, percentile(fire, 0.5), percentile(fire, 0.99));
  }
  return 0;
}
