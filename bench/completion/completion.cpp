// FindCompletions on a warm cache over TCP against the built program with a
// planted XSmall model, with 1 and 8 concurrent clients: p50 and p99 of the
// round trip, against the round trip of IsEnabled (a route that does no work)
// measured the same way in the same run. The engine keeps searching while
// the clients ask, as it would while an editor types.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/served/served.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench_served::Client;
using bench_served::percentile;

constexpr const char* kChain = "def hello_world():\n    return 42\n";
constexpr int kRequestsPerClient = 1000;

const std::string kFind = bench_served::find_completions("hello.py", "def hello");
const std::string kIsEnabled = bench_served::is_enabled();

// Round trips of `line` from `clients` connections at once, in microseconds.
std::vector<double> round_trips(std::uint16_t port, const std::string& line, unsigned clients) {
  std::vector<std::vector<double>> per(clients);
  std::vector<std::thread> threads;
  for (unsigned c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      Client client(port);
      for (int i = 0; i < 20; ++i) client.ask(line);  // warm the connection
      for (int i = 0; i < kRequestsPerClient; ++i) {
        auto start = Clock::now();
        client.ask(line);
        per[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& p : per) all.insert(all.end(), p.begin(), p.end());
  return all;
}

}  // namespace

int main() {
  bench_served::ServedEngine engine("bench_completion", kChain);
  const std::uint16_t port = engine.port();

  // Warm: the engine's tree holds the planted completion.
  Client warm(port);
  warm.ask(bench_served::fire_query("hello.py", "def hello"));
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (warm.ask(kFind).find("hello_world():") == std::string::npos) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "no completion in time\n%s\n", engine.err().c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::printf("FindCompletions on a warm cache over TCP (%d requests per client)\n",
              kRequestsPerClient);
  for (unsigned clients : {1u, 8u}) {
    auto floor = round_trips(port, kIsEnabled, clients);
    auto find = round_trips(port, kFind, clients);
    const double f50 = percentile(floor, 0.5), f99 = percentile(floor, 0.99);
    const double p50 = percentile(find, 0.5), p99 = percentile(find, 0.99);
    std::printf(
        "  %u client(s): p50 %.1f us, p99 %.1f us; IsEnabled floor p50 %.1f us, p99 %.1f us; "
        "ratio p50 %.2f, p99 %.2f\n",
        clients, p50, p99, f50, f99, p50 / f50, p99 / f99);
  }
  return 0;
}
