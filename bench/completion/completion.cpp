// FindCompletions on a warm cache over TCP against the built program with a
// planted XSmall model, with 1 and 8 concurrent clients: p50 and p99 of the
// round trip, against the round trip of IsEnabled (a route that does no work)
// measured the same way in the same run. The engine keeps searching while
// the clients ask, as it would while an editor types.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/socket.h"
#include "base/test_support/run.h"
#include "base/test_support/temp_dir.h"
#include "tools/model_writer/model_writer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kChain = "def hello_world():\n    return 42\n";
constexpr int kRequestsPerClient = 1000;

const std::string kFind =
    R"({"version":1,"kind":"FindCompletions","body":{"path":"hello.py","prefix":"def hello",)"
    R"("suffix":"","prefix_includes_beginning":true}})"
    "\n";
const std::string kIsEnabled = R"({"version":1,"kind":"IsEnabled","body":{}})"
                               "\n";

class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(platform::connect_loopback(port).value()) {}
  std::string ask(const std::string& line) {
    (void)platform::send_all(socket_, line);
    for (;;) {
      if (auto at = pending_.find('\n'); at != std::string::npos) {
        std::string reply = pending_.substr(0, at);
        pending_.erase(0, at + 1);
        return reply;
      }
      char buf[65536];
      auto n = platform::receive_some(socket_, buf);
      if (!n || *n == 0) return {};
      pending_.append(buf, *n);
    }
  }

 private:
  platform::Socket socket_;
  std::string pending_;
};

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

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
  test_support::TempDir root("bench_completion");
  const fs::path data = root / "data", config = root / "config";
  fs::create_directories(data / "Corvane" / "models");
  fs::create_directories(config);
  auto chain = model_writer::planted_chain_of_text(kChain, 767).value();
  const fs::path written = root / "planted.model";
  auto model =
      model_writer::write_planted_model_file(written, orvel_protocol::ModelSize::XSmall, chain, {});
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().c_str());
    return 1;
  }
  fs::rename(written, data / "Corvane" / "models" / (model->hash + ".corvanemodel"));
  std::ifstream in(std::string(CORVANE_SOURCE_DIR_FOR_BENCH) +
                   "/dive/orvel_endpoints/testdata/example_settings.json");
  std::stringstream text;
  text << in.rdbuf();
  std::string settings = text.str();
  settings.replace(settings.find("89ce67cd"), 8, model->hash);
  std::ofstream(root / "settings.json") << settings;

  platform::Command command;
  command.program = fs::path(CORVANE_BIN_DIR) / "Corvane-dive-local";
  command.args = {"--settings-version", "1", "--settings", (root / "settings.json").string()};
  command.env = {{"CORVANE_CONFIG_LOCATION", config.string()},
                 {"CORVANE_DATA_LOCATION", data.string()},
                 {"CORVANE_DISABLE_WD", "true"},
                 {"http_proxy", "http://127.0.0.1:9"},
                 {"https_proxy", "http://127.0.0.1:9"},
                 {"HTTPS_PROXY", "http://127.0.0.1:9"},
                 {"ALL_PROXY", "http://127.0.0.1:9"}};
  test_support::RunningProgram program(command);
  const std::string port_line = program.read_stdout_line();
  const auto port =
      static_cast<std::uint16_t>(std::stoi(port_line.substr(port_line.find(':') + 1)));

  // Warm: the engine's tree holds the planted completion.
  Client warm(port);
  warm.ask(R"({"version":1,"kind":"FireQuery","body":{"path":"hello.py","prefix":"def hello",)"
           R"("prefix_includes_beginning":true,"public":true,"cached_only":false}})"
           "\n");
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (warm.ask(kFind).find("hello_world():") == std::string::npos) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "no completion in time\n%s\n", program.err().c_str());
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
  program.kill();
  return 0;
}
