#pragma once
// Temporary folders and whole-file reads and writes for tests.

#include <filesystem>
#include <string>
#include <string_view>

namespace test_support {

// Ends a death test's child with `code` and no unwinding, as std::_Exit
// does, after removing the folders that this process made and has not
// removed: a child started afresh builds its own fixture, whose destructor
// never runs. Folders that a forked child took over from its parent stay for
// the parent to remove.
[[noreturn]] void leave_child(int code);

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
  int owner_;  // the process that made it
  friend void leave_child(int code);
};

// Replaces the file's content with `bytes`.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// The whole content; empty when the file cannot be read.
std::string read_file(const std::filesystem::path& path);
// Makes a FIFO (a named pipe) at `path`; throws when it cannot. No process
// has it open, so an open that may wait would wait for ever.
void make_fifo(const std::filesystem::path& path);

}  // namespace test_support
