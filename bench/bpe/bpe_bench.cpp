// Tokenizer figures: encoding throughput on a mix of real source files, the
// build of the first encoder (the warm-up at engine start), decoding, and
// megabyte lines that would be pathological for a per-round rescan, and the
// peak memory of encoding one very long word, as bytes per input byte.
//
// Floors measured in the same run:
//   - encoding: one pass of the split pattern over the same text (ICU regex
//     find), the least any pattern-based tokenizer must do;
//   - the build: opening the archive and inflating its two members.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unicode/regex.h>
#include <unicode/utext.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <random>
#include <sstream>

#include "dive/orvel/gpt_encoder.h"
#include "dive/orvel/zip_reader.h"
#include "embedded/bpe_vocabulary_archive.h"

// Every allocation through operator new is counted, with the highest count
// reached; the encoder's memory is all in standard containers. (ICU's own
// allocations, a fixed window per match, go through malloc and are not seen.)
namespace {

std::atomic<size_t> g_live_bytes{0};
std::atomic<size_t> g_peak_bytes{0};
constexpr size_t kHeader = alignof(std::max_align_t);

}  // namespace

void* operator new(size_t size) {
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (block == nullptr) throw std::bad_alloc();
  *reinterpret_cast<size_t*>(block) = size;
  const size_t live = g_live_bytes.fetch_add(size) + size;
  size_t peak = g_peak_bytes.load();
  while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live)) {
  }
  return block + kHeader;
}

void operator delete(void* pointer) noexcept {
  if (pointer == nullptr) return;
  auto* block = static_cast<unsigned char*>(pointer) - kHeader;
  g_live_bytes.fetch_sub(*reinterpret_cast<size_t*>(block));
  std::free(block);
}

void operator delete(void* pointer, size_t) noexcept {
  operator delete(pointer);
}

namespace {

std::string source_mix() {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(CORVANE_FIXTURES_DIR))
    files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::string all;
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    all += text.str();
    all += '\n';
  }
  return all;
}

const std::string& sources() {
  static const std::string text = source_mix();
  return text;
}

// The long words' figures, for the summary.
std::map<std::string, double>& peak_per_byte() {
  static std::map<std::string, double> figures;
  return figures;
}

void BM_FirstEncoderBuild(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(orvel::load_gpt_encoder());
}
BENCHMARK(BM_FirstEncoderBuild)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_FloorInflateArchive(benchmark::State& state) {
  for (auto _ : state) {
    auto archive = orvel::ZipReader::open(embedded::bpe_vocabulary_archive());
    benchmark::DoNotOptimize(archive->read("encoder.json"));
    benchmark::DoNotOptimize(archive->read("vocab.bpe"));
  }
}
BENCHMARK(BM_FloorInflateArchive)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// One instance encodes the mix over and over: every word after the first
// pass comes from the cache, as for a long-lived completion client.
void BM_EncodeSourcesWarmCache(benchmark::State& state) {
  orvel::GptEncoder encoder = orvel::shared_gpt_encoder();
  const std::string& text = sources();
  for (auto _ : state) benchmark::DoNotOptimize(orvel::gpt_encode(encoder, text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EncodeSourcesWarmCache)->Unit(benchmark::kMicrosecond);

// A new instance per pass: every distinct word goes through BPE once.
void BM_EncodeSourcesColdCache(benchmark::State& state) {
  orvel::GptEncoder shared = orvel::shared_gpt_encoder();
  const std::string& text = sources();
  for (auto _ : state) {
    orvel::GptEncoder encoder = shared;
    benchmark::DoNotOptimize(orvel::gpt_encode(encoder, text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EncodeSourcesColdCache)->Unit(benchmark::kMicrosecond);

void BM_FloorSplitPattern(benchmark::State& state) {
  orvel::GptEncoder encoder = orvel::shared_gpt_encoder();
  const std::string& text = sources();
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(encoder.split_pattern->matcher(status));
  for (auto _ : state) {
    UText utext = UTEXT_INITIALIZER;
    utext_openUTF8(&utext, text.data(), static_cast<int64_t>(text.size()), &status);
    matcher->reset(&utext);
    int64_t matches = 0;
    while (matcher->find(status)) ++matches;
    utext_close(&utext);
    benchmark::DoNotOptimize(matches);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FloorSplitPattern)->Unit(benchmark::kMicrosecond);

void BM_DecodeSources(benchmark::State& state) {
  orvel::GptEncoder encoder = orvel::shared_gpt_encoder();
  const std::string& text = sources();
  auto ids = orvel::gpt_encode(encoder, text)->ids;
  for (auto _ : state) benchmark::DoNotOptimize(orvel::decode_tokens(encoder, ids));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeSources)->Unit(benchmark::kMicrosecond);

// One megabyte line of one kind, encoded by a fresh instance.
std::string megabyte_line(int kind) {
  std::mt19937 rng(kind);
  const size_t size = 1 << 20;
  auto random_of = [&](std::string_view chars) {
    std::string s;
    while (s.size() < size) s += chars[rng() % chars.size()];
    return s;
  };
  switch (kind) {
    case 0: return std::string(size, 'a');
    case 1: return std::string(size, '!');
    case 2: return random_of("abcdefghijklmnopqrstuvwxyz");
    case 3: return random_of("!\"#$%&()*+,-./:;<=>?@[]^_`{|}~");
    case 4: return random_of("0123456789");
    default: {
      std::string s;
      while (s.size() < size) s += "\u3000";  // ideographic spaces: one long run of white space
      return s;
    }
  }
}

void BM_MegabyteLine(benchmark::State& state) {
  static const char* names[] = {"one letter",     "one punctuation mark",
                                "random letters", "random punctuation",
                                "digits",         "white space run"};
  orvel::GptEncoder shared = orvel::shared_gpt_encoder();
  std::string text = megabyte_line(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    orvel::GptEncoder encoder = shared;
    benchmark::DoNotOptimize(orvel::gpt_encode(encoder, text));
  }
  state.SetLabel(names[state.range(0)]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MegabyteLine)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

// One word of up to 15 MiB (the largest request line is 16 MiB), encoded by
// a fresh instance: the peak of the memory allocated during the call, per
// byte of the word. The text itself is the caller's and is not counted. The
// shorter random words show that time and memory grow linearly.
std::string long_word(int kind, size_t mib) {
  std::mt19937 rng(kind);
  const size_t size = mib << 20;
  auto random_of = [&](std::string_view chars) {
    std::string s;
    s.reserve(size);
    while (s.size() < size) s += chars[rng() % chars.size()];
    return s;
  };
  switch (kind) {
    case 0: return random_of("abcdefghijklmnopqrstuvwxyz");
    case 1: return std::string(size, 'a');
    case 2: return random_of("!\"#$%&()*+,-./:;<=>?@[]^_`{|}~");
    default: return random_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
  }
}

void BM_LongWordPeakMemory(benchmark::State& state) {
  static const char* names[] = {"random letters", "one letter", "random punctuation",
                                "base64 blob"};
  orvel::GptEncoder shared = orvel::shared_gpt_encoder();
  const auto mib = static_cast<size_t>(state.range(1));
  const std::string text = long_word(static_cast<int>(state.range(0)), mib);
  double per_byte = 0;
  for (auto _ : state) {
    orvel::GptEncoder encoder = shared;
    const size_t before = g_live_bytes.load();
    g_peak_bytes.store(before);
    benchmark::DoNotOptimize(orvel::gpt_encode(encoder, text));
    per_byte = std::max(per_byte, static_cast<double>(g_peak_bytes.load() - before) /
                                      static_cast<double>(text.size()));
  }
  state.counters["peak_bytes_per_input_byte"] = per_byte;
  state.SetLabel(names[state.range(0)]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  peak_per_byte()[fmt::format("{:2} MiB, {}", mib, names[state.range(0)])] = per_byte;
}
BENCHMARK(BM_LongWordPeakMemory)
    ->ArgsProduct({{0, 1, 2, 3}, {15}})
    ->Args({0, 1})
    ->Args({0, 4})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// Keeps each run's time per iteration, for the ratios printed at the end.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      // "BM_Name/min_time:1.000" is filed as "BM_Name".
      std::string name = run.benchmark_name();
      if (auto cut = name.find("/min_time"); cut != std::string::npos) name.resize(cut);
      times[name] = seconds;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  auto& t = collector.times;
  const double mb = static_cast<double>(sources().size()) / 1e6;
  auto ratio = [&](const char* name, const char* floor) {
    if (t.count(name) && t.count(floor)) {
      fmt::print("  {:<28} {:8.1f} MB/s   {:5.2f}x the split-pattern floor\n", name + 3,
                 mb / t[name], t[name] / t[floor]);
    }
  };
  fmt::print("\nSummary (1 thread, {:.1f} kB of source text in {} languages)\n", mb * 1e3, 10);
  if (t.count("BM_FloorSplitPattern")) {
    fmt::print("  {:<28} {:8.1f} MB/s\n", "split pattern (floor)", mb / t["BM_FloorSplitPattern"]);
  }
  ratio("BM_EncodeSourcesWarmCache", "BM_FloorSplitPattern");
  ratio("BM_EncodeSourcesColdCache", "BM_FloorSplitPattern");
  if (t.count("BM_DecodeSources"))
    fmt::print("  {:<28} {:8.1f} MB/s\n", "decode", mb / t["BM_DecodeSources"]);
  if (t.count("BM_FirstEncoderBuild") && t.count("BM_FloorInflateArchive")) {
    fmt::print("  {:<28} {:8.1f} ms     {:5.2f}x the inflate floor ({:.1f} ms)\n",
               "first encoder build", t["BM_FirstEncoderBuild"] * 1e3,
               t["BM_FirstEncoderBuild"] / t["BM_FloorInflateArchive"],
               t["BM_FloorInflateArchive"] * 1e3);
  }
  for (const auto& [name, per_byte] : peak_per_byte()) {
    fmt::print("  word of {:<26} peak {:5.2f} bytes per input byte\n", name, per_byte);
  }
  benchmark::Shutdown();
  return 0;
}
