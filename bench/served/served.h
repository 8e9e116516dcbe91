#pragma once
// The built program serving a planted XSmall model from its models folder,
// on loopback TCP, for the benchmarks of the completion road: a blocking
// line client, the requests an editor sends, and the engine's CPU time.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/platform/socket.h"
#include "base/test_support/run.h"
#include "base/test_support/temp_dir.h"

namespace bench_served {

// One connection; a request line out, its reply line back.
class Client {
 public:
  explicit Client(std::uint16_t port);
  std::string ask(const std::string& line);

 private:
  platform::Socket socket_;
  std::string pending_;
};

// The program started with a planted XSmall model whose chain is taken from
// `chain_text`; stops it when it goes.
class ServedEngine {
 public:
  ServedEngine(const std::string& name, std::string_view chain_text);
  std::uint16_t port() const { return port_; }
  int pid() const { return program_->pid(); }
  const std::string& err() const { return program_->err(); }

 private:
  test_support::TempDir root_;
  std::unique_ptr<test_support::RunningProgram> program_;
  std::uint16_t port_ = 0;
};

// Request lines (newline ended) as the editor sends them.
std::string fire_query(std::string_view path, std::string_view prefix);
std::string find_completions(std::string_view path, std::string_view prefix);
std::string is_enabled();

// The text of a file of this repository (path from its root); empty when it
// cannot be read.
std::string read_source_file(const std::string& path);

// Whether a FindCompletions reply holds at least one completion.
bool has_completion(const std::string& reply);

// The q-quantile (0..1) of the values; 0 for none.
double percentile(std::vector<double> values, double q);

// Seconds of CPU (user and system) the process has used, from
// /proc/<pid>/stat; negative when it cannot be read.
double cpu_seconds(int pid);

}  // namespace bench_served
