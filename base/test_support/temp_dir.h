#pragma once
// Temporary folders and whole-file reads and writes for tests.

#include <filesystem>
#include <string>
#include <string_view>

namespace test_support {

// A new empty folder under the system's temporary folder, named
// "corvane_<tag>_XXXXXX"; removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view tag = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Replaces the file's content with `bytes`.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// The whole content; empty when the file cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace test_support
