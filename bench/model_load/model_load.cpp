// Loading the smallest built-in model from a warm file, against a plain read
// of the same file in the same run. One line per figure.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "bench/floors/floors.h"
#include "dive/model_file_protocol/model_file.h"
#include "shared/orvel_protocol/meta_data_loader.h"
#include "tools/model_writer/model_writer.h"

namespace {

namespace fs = std::filesystem;
using bench_floors::best_of;

// Reads the whole file into `buf` with one buffered stream.
void plain_read(const fs::path& path, char* buf, std::size_t size) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  std::size_t got = std::fread(buf, 1, size, f.get());
  benchmark::DoNotOptimize(got);
  benchmark::DoNotOptimize(buf[size / 2]);
}

void line(const char* figure, double seconds, double bytes, double ratio = -1) {
  if (ratio < 0) {
    std::printf("%-52s %8.1f ms %8.2f GB/s\n", figure, seconds * 1e3, bytes / seconds / 1e9);
  } else {
    std::printf("%-52s %8.1f ms %8.2f GB/s  ratio %.2f of the plain read into new memory (time)\n",
                figure, seconds * 1e3, bytes / seconds / 1e9, ratio);
  }
}

}  // namespace

int main() {
  std::printf("threads: 1\n");
  fs::path path = fs::temp_directory_path() / ("bench_model_load_" + std::to_string(::getpid()));
  const auto& params =
      orvel_protocol::meta_data_loader::builtin_record(orvel_protocol::ModelSize::XSmall).params;
  auto written = model_writer::write_model_file(
      path, params, 1, {model_writer::HeaderForm::Current, std::vector<std::string>{"Go"}, "XS"});
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().c_str());
    return 1;
  }
  const std::size_t size = fs::file_size(path);
  const double bytes = static_cast<double>(size);

  // Warm the page cache, then time each way of reading the same file.
  {
    std::vector<char> warm(size);
    plain_read(path, warm.data(), size);
  }
  double fresh = best_of(3, [&] {
    std::unique_ptr<char, decltype(&std::free)> buf(static_cast<char*>(std::malloc(size)),
                                                    &std::free);
    plain_read(path, buf.get(), size);
  });
  std::vector<char> reused(size, 1);
  double into_reused = best_of(3, [&] { plain_read(path, reused.data(), size); });
  auto load_once = [&] {
    auto loaded = model_file_protocol::read_model_file(path, orvel_protocol::ModelSize::XSmall,
                                                       written->hash);
    if (!loaded) std::abort();
    benchmark::DoNotOptimize(loaded->tensors().size());
  };
  // The first load meets memory that this process never touched, as the
  // program's one load does; later ones may reuse what the heap kept.
  double first_load = best_of(1, load_once);
  double load = best_of(3, load_once);

  line("floor: plain read of the model file into new memory", fresh, bytes);
  line("floor: plain read into already touched memory", into_reused, bytes);
  line("load XSmall model, first in this process", first_load, bytes, first_load / fresh);
  line("load XSmall model (header, tensors, CRC-32)", load, bytes, load / fresh);
  fs::remove(path);
  return 0;
}
