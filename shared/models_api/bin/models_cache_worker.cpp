// Shares the models cache with the tests from another process.
//   models-cache-worker churn <cache folder> <data folder> <rounds> <tag>
//     writes its own list, reads the file and clears it, round after round;
//     exits 1 when a read finds anything but a whole list of either worker.
//   models-cache-worker write-forever <cache folder> <data folder>
//     rewrites a large list until killed; prints "written" after the first.

#include <cstdio>
#include <string>

#include "shared/models_api/bin/worker_lists.h"
#include "shared/models_api/get_models_cache.h"

namespace cache = models_api::get_models::get_models_cache;

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string mode = argv[1];
  const std::filesystem::path data_dir = argv[3];
  static const mock_fs::SystemFileSystem disk;
  const cache::CacheFolder folder{
      argv[2],
      [data_dir] { return std::expected<std::filesystem::path, mock_fs::FsError>(data_dir); },
      &disk};
  if (mode == "churn" && argc == 6) {
    const int rounds = std::stoi(argv[4]);
    const auto mine = models_api::testing::worker_list(argv[5], 200);
    for (int round = 0; round < rounds; ++round) {
      if (!cache::write_models_cache(folder, mine)) return 3;
      auto read = cache::read_models_cache(folder);
      // Missing after the other worker cleared it is fine; anything else must
      // be a whole list.
      if (!read && !read.error().message.starts_with("No such file")) {
        std::fprintf(stderr, "read failed: %s\n", read.error().message.c_str());
        return 1;
      }
      if (read && read->size() != mine.size()) {
        std::fprintf(stderr, "list of %zu models\n", read->size());
        return 1;
      }
      if (round % 3 == 2 && !cache::clear_models_cache(folder)) return 3;
    }
    return 0;
  }
  if (mode == "write-forever") {
    const auto a = models_api::testing::worker_list("big-a", 20000);
    const auto b = models_api::testing::worker_list("big-b", 20000);
    for (long round = 0;; ++round) {
      if (!cache::write_models_cache(folder, round % 2 == 0 ? a : b)) return 3;
      if (round == 0) {
        std::printf("written\n");
        std::fflush(stdout);
      }
    }
  }
  return 2;
}
