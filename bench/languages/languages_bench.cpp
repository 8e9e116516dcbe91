// Costs of the language tables on the completion path: a lookup by path, cutting
// a line into tokens, and profiling a word. Each has a floor measured in the
// same run (the least work of the same shape), and the run ends by printing
// every benchmark's ratio to its floor.

#include <benchmark/benchmark.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <numeric>
#include <string>

#include "base/languages/languages.h"

namespace {

using languages::language_info_for_path;
using languages::tokenize::default_tokenizer;
using languages::tokenize::word_profile;

const char* kLine = "    let parsed_value = compute_something(alpha, beta_2) + 42; // über ok\n";
const char* kWords[] = {"getURLPathCode", "foo_bar", "x", "XMLHttpRequest", "12345", "über"};

// Lookup: hashing the extension and copying the record.
void BM_LookupByPath(benchmark::State& state) {
  language_info_for_path("warm.rs");
  for (auto _ : state) benchmark::DoNotOptimize(language_info_for_path("src/some/module/main.rs"));
}
// Floor: copying a vector of two short strings and two shared pointers.
void BM_LookupByPath_floor(benchmark::State& state) {
  auto info = language_info_for_path("warm.rs");
  for (auto _ : state) {
    auto copy = info;
    benchmark::DoNotOptimize(copy);
  }
}

void BM_Tokens(benchmark::State& state) {
  const auto& t = *default_tokenizer();
  for (auto _ : state) benchmark::DoNotOptimize(t.tokens(kLine));
  state.SetBytesProcessed(state.iterations() * std::strlen(kLine));
}
// Floor: one pass that splits at non-alphanumeric bytes into a vector of views.
void BM_Tokens_floor(benchmark::State& state) {
  std::string_view line = kLine;
  for (auto _ : state) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= line.size(); ++i) {
      if (i == line.size() || !std::isalnum(static_cast<unsigned char>(line[i]))) {
        if (i > start) out.push_back(line.substr(start, i - start));
        if (i < line.size()) out.push_back(line.substr(i, 1));
        start = i + 1;
      }
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * line.size());
}

void BM_WordProfile(benchmark::State& state) {
  for (auto _ : state) {
    for (const char* w : kWords) benchmark::DoNotOptimize(word_profile(w, false));
  }
}
// Floor: one pass over the same words that sums their bytes.
void BM_WordProfile_floor(benchmark::State& state) {
  for (auto _ : state) {
    for (const char* w : kWords) {
      std::string_view s = w;
      benchmark::DoNotOptimize(std::accumulate(s.begin(), s.end(), 0u));
    }
  }
}

BENCHMARK(BM_LookupByPath);
BENCHMARK(BM_LookupByPath_floor);
BENCHMARK(BM_Tokens);
BENCHMARK(BM_Tokens_floor);
BENCHMARK(BM_WordProfile);
BENCHMARK(BM_WordProfile_floor);

// Prints the usual table, then each benchmark's time over its floor's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [name, time] : times_) {
      auto floor = times_.find(name + "_floor");
      if (floor != times_.end() && floor->second > 0) {
        std::printf("%s: %.1fx its floor\n", name.c_str(), time / floor->second);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
