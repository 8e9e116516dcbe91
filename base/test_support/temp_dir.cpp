/*
 * Makes uniquely named temporary folders with mkdtemp and removes each one, with all its contents,
 * when its TempDir is destroyed. Every live TempDir is listed in one process-wide registry
 * together with the id of the process that made it. leave_child walks that registry so that a
 * death-test child removes only the folders its own process made before it exits without
 * unwinding. The remaining helpers read and write whole files as raw bytes and make named pipes.
 */
#include "base/test_support/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace test_support {
namespace {

// The folders alive in this process, for leave_child.
struct Live {
  std::mutex mutex;
  std::vector<const TempDir*> dirs;
};
Live& live() {
  // The registry is allocated and never freed, so it outlives static destructors, and a TempDir
  // destroyed late in shutdown still finds its mutex.
  static auto* all = new Live;
  return *all;
}

}  // namespace

TempDir::TempDir(std::string_view tag) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / ("corvane_" + std::string(tag) + "_XXXXXX"))
          .string();
  // mkdtemp replaces the trailing XXXXXX in place, so the pattern has to be a writable buffer; on
  // failure errno is carried into the exception.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = pattern;
  // A forked child inherits the registry, and this id lets leave_child tell the parent's folders
  // from the child's own.
  owner_ = static_cast<int>(::getpid());
  std::lock_guard lock(live().mutex);
  live().dirs.push_back(this);
}

TempDir::~TempDir() {
  {
    std::lock_guard lock(live().mutex);
    auto& dirs = live().dirs;
    // The entry is removed under the lock before the object goes away, so leave_child in another
    // thread never reads a destroyed TempDir.
    dirs.erase(std::remove(dirs.begin(), dirs.end(), this), dirs.end());
  }
  std::error_code ignored;
  // Errors are discarded because a destructor must not throw.
  std::filesystem::remove_all(path_, ignored);
}

void leave_child(int code) {
  {
    std::lock_guard lock(live().mutex);
    const int self = static_cast<int>(::getpid());
    for (const TempDir* dir : live().dirs) {
      std::error_code ignored;
      // In a forked child, entries copied from the parent carry the parent's id, so they are
      // skipped and stay for the parent to remove.
      if (dir->owner_ == self) std::filesystem::remove_all(dir->path_, ignored);
    }
  }
  // std::_Exit runs no destructors and no atexit handlers, which is why the folders are removed by
  // hand above.
  std::_Exit(code);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  // Any existing content is truncated, and binary mode writes the bytes unchanged, NULs included.
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  // A file that failed to open supplies no characters here, which gives the empty result.
  s << in.rdbuf();
  return s.str();
}

void make_fifo(const std::filesystem::path& path) {
  // The 0666 mode is still reduced by the process umask.
  if (::mkfifo(path.c_str(), 0666) != 0) {
    throw std::system_error(errno, std::generic_category(), "mkfifo " + path.string());
  }
}

}  // namespace test_support
