#pragma once
// The exit-signal watcher: the product stops every engine that runs under one
// data folder by creating, touching or deleting the file "exit_signal" there.
// Once a second the watcher compares the file's state with the state it saw
// at its start and, on a change, ends the process with code 101 through
// application::exit, so the exit hooks run.

#include <expected>
#include <filesystem>
#include <functional>
#include <system_error>

#include "base/mock_fs/file_system.h"
#include "base/platform/file_status.h"

namespace process_setup::exit_signal {

inline constexpr const char* kExitSignalFileName = "exit_signal";
inline constexpr int kExitSignalExitCode = 101;

struct ExitSignalState {
  enum class Kind {
    Absent,
    // Present, with its last-write time.
    Present,
    // The file may be there, but its metadata could not be read just now.
    Unknown,
  };
  Kind kind = Kind::Absent;
  platform::FileTime modified{};

  static ExitSignalState absent() { return {}; }
  static ExitSignalState present(platform::FileTime time) { return {Kind::Present, time}; }
  static ExitSignalState unknown() { return {Kind::Unknown, {}}; }
  bool operator==(const ExitSignalState&) const = default;
};

using StatFunction = std::function<std::expected<platform::FileStatus, std::error_code>(
    const std::filesystem::path&)>;

// The state of the exit-signal file in `data_folder`. A file that is not
// there is Absent; any other failure to read its metadata is Unknown, and a
// failure of the second reading is logged.
ExitSignalState read_exit_signal_in(const std::filesystem::path& data_folder,
                                    const StatFunction& stat = platform::file_status);

// The state in the data folder of `fs`; Absent when there is no data folder.
ExitSignalState read_exit_signal(const mock_fs::FileSystem& fs);

// Tells a real change of the file from a passing failure to read it.
class ExitSignalWatch {
 public:
  explicit ExitSignalWatch(ExitSignalState start) : start_(start) {}

  // True when `now` differs from the start state. An Unknown reading is no
  // change; an Unknown start is settled by the first reading that is known.
  bool changed(const ExitSignalState& now);

 private:
  ExitSignalState start_;
};

// Compares once a second with `start`; on a change calls application::exit(101).
[[noreturn]] void exit_signal_watch_loop(const mock_fs::FileSystem& fs, ExitSignalState start);
// The same, taking the start state first.
[[noreturn]] void exit_signal_watch_loop(const mock_fs::FileSystem& fs);

// Reads the start state now, then watches on a detached, unnamed thread, so a
// change made after this returns is always seen. `fs` must live as long as the
// process.
void start_exit_signal_watcher(const mock_fs::FileSystem& fs);

}  // namespace process_setup::exit_signal
