/*
 * Starts the built program on a temporary tree that holds a planted XSmall model and settings
 * naming it, and talks to it over loopback TCP in newline-ended JSON lines. ServedEngine writes
 * the model, renames it after its hash into the models folder, patches the example settings to
 * that hash, launches the program and reads its port from its first stdout line. Client sends one
 * request line and buffers received bytes until a whole reply line has arrived. The free functions
 * build the editor's requests, test replies, and reduce latencies and the engine's CPU time to
 * figures.
 */
#include "bench/served/served.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json/value.h"
#include "base/json/writer.h"
#include "tools/model_writer/model_writer.h"

namespace bench_served {

namespace fs = std::filesystem;

Client::Client(std::uint16_t port) : socket_(platform::connect_loopback(port).value()) {}

// Bytes received past a newline stay in pending_ for the next call, so replies are matched to
// requests by order alone; with pending_ holding "a\nb", this call returns "a" and keeps "b".
std::string Client::ask(const std::string& line) {
  (void)platform::send_all(socket_, line);
  for (;;) {
    if (auto at = pending_.find('\n'); at != std::string::npos) {
      std::string reply = pending_.substr(0, at);
      pending_.erase(0, at + 1);
      return reply;
    }
    char buf[65536];
    auto n = platform::receive_some(socket_, buf);
    // A failed receive or a closed peer before a whole line gives an empty reply, which
    // has_completion reads as no completion.
    if (!n || *n == 0) return {};
    pending_.append(buf, *n);
  }
}

ServedEngine::ServedEngine(const std::string& name, std::string_view chain_text) : root_(name) {
  const fs::path data = root_ / "data", config = root_ / "config";
  fs::create_directories(data / "Corvane" / "models");
  fs::create_directories(config);
  const auto arch = model_writer::architecture_of(orvel_protocol::ModelSize::XSmall);
  auto chain = model_writer::planted_chain_of_text(chain_text, arch.width - 1).value();
  const fs::path written = root_ / "planted.model";
  auto model =
      model_writer::write_planted_model_file(written, orvel_protocol::ModelSize::XSmall, chain, {});
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().c_str());
    std::abort();
  }
  // The file is named by its hash, the same value written into settings.json below.
  fs::rename(written, data / "Corvane" / "models" / (model->hash + ".corvanemodel"));
  std::string settings = read_source_file("dive/orvel_endpoints/testdata/example_settings.json");
  // The example's 8-character hash text is overwritten in place by the planted model's hash; only
  // its first occurrence changes.
  settings.replace(settings.find("89ce67cd"), 8, model->hash);
  std::ofstream(root_ / "settings.json") << settings;

  platform::Command command;
  command.program = fs::path(CORVANE_BIN_DIR) / "Corvane-dive-local";
  command.args = {"--settings-version", "1", "--settings", (root_ / "settings.json").string()};
  // No way out of this machine: a proxy that nothing listens on.
  command.env = {{"CORVANE_CONFIG_LOCATION", config.string()},
                 {"CORVANE_DATA_LOCATION", data.string()},
                 {"CORVANE_DISABLE_WD", "true"},
                 {"http_proxy", "http://127.0.0.1:9"},
                 {"https_proxy", "http://127.0.0.1:9"},
                 {"HTTPS_PROXY", "http://127.0.0.1:9"},
                 {"ALL_PROXY", "http://127.0.0.1:9"}};
  program_ = std::make_unique<test_support::RunningProgram>(command);
  // Blocks until the program prints its first line; the port is the text after the first ':', so a
  // line ending in ":41234" gives 41234.
  const std::string port_line = program_->read_stdout_line();
  port_ = static_cast<std::uint16_t>(std::stoi(port_line.substr(port_line.find(':') + 1)));
}

namespace {

// Every request shares one envelope (version 1, kind, body), and the trailing newline is what ends
// the line for the reader.
std::string request(const char* kind, json::Value body) {
  json::Value line;
  line["version"] = 1;
  line["kind"] = kind;
  line["body"] = std::move(body);
  return json::write_compact(line) + "\n";
}

}  // namespace

std::string fire_query(std::string_view path, std::string_view prefix) {
  json::Value body;
  body["path"] = path;
  body["prefix"] = prefix;
  body["prefix_includes_beginning"] = true;
  body["public"] = true;
  body["cached_only"] = false;
  return request("FireQuery", std::move(body));
}

std::string find_completions(std::string_view path, std::string_view prefix) {
  json::Value body;
  body["path"] = path;
  body["prefix"] = prefix;
  body["suffix"] = "";
  body["prefix_includes_beginning"] = true;
  return request("FindCompletions", std::move(body));
}

std::string is_enabled() {
  return request("IsEnabled", json::Value::object());
}

std::string read_source_file(const std::string& path) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR_FOR_BENCH) + "/" + path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A plain byte search: it matches only a non-empty array written exactly as `"completions":[{`
// with no spaces.
bool has_completion(const std::string& reply) {
  return reply.find("\"completions\":[{") != std::string::npos;
}

// Nearest lower rank with no interpolation: for 5 values, q = 0.99 picks index floor(0.99 * 4) =
// 3, the second largest, and q = 0.5 picks index 2. Taken by value, so the caller's order is kept.
double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

double cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; the fields count from its closing ')'.
  const auto close = stat.rfind(')');
  // An unreadable file leaves `stat` empty, which also ends here.
  if (close == std::string::npos) return -1;
  // Skips ") " so that the first token read is field 3.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 14 and 15 are user and system time in clock ticks; dividing their sum by ticks per
  // second gives seconds.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace bench_served
