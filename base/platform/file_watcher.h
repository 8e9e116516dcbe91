#pragma once
// Change notification for files and the direct entries of folders (inotify),
// debounced: the changes that name a common path within the delay reach the
// sink as one event, after the delay has passed without another.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace platform {

struct FileEvent {
  enum class Kind { Create, Write, Attributes, Remove, Rename, Rescan, Error };
  Kind kind = Kind::Write;
  // A rename names its old path, then its new one; a rename whose other end
  // lies outside the watched folders is a Create or a Remove.
  std::vector<std::filesystem::path> paths;
};

// "Rename [\"/a/x.tmp\", \"/a/c.json\"]".
std::string debug_text(const FileEvent& event);

class FileWatcher {
 public:
  using Sink = std::function<void(FileEvent)>;

  // Starts the watcher's thread; the sink runs on it.
  static std::expected<std::unique_ptr<FileWatcher>, std::error_code> create(
      Sink sink, std::chrono::milliseconds debounce);

  // Watches a file, or a folder's direct entries; not recursive. A watched
  // file that is replaced or created again in a watched folder is watched
  // again.
  std::expected<void, std::error_code> watch(const std::filesystem::path& path);

  // Stops the thread (pending events are dropped) and releases the sink.
  ~FileWatcher();

  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  struct State;

 private:
  explicit FileWatcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform
