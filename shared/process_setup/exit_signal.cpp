/*
 * Tracks the exit-signal file in the data folder. read_exit_signal_in turns stat results into
 * Absent, Present or Unknown, and ExitSignalWatch compares each reading with a start state while
 * passing over Unknown ones. A detached thread polls once a second and calls application::exit on
 * a change.
 */
#include "shared/process_setup/exit_signal.h"

#include <chrono>
#include <thread>

#include "base/application/exit_hooks.h"
#include "base/log/log.h"
#include "base/panic/panic.h"
#include "base/platform/files.h"

namespace process_setup::exit_signal {
namespace {

constexpr const char* kTarget = "process_setup::exit_signal";

}  // namespace

ExitSignalState read_exit_signal_in(const std::filesystem::path& data_folder,
                                    const StatFunction& stat) {
  std::filesystem::path path = data_folder / kExitSignalFileName;
  auto first = stat(path);
  if (!first) {
    // Usually the file is simply not there, which is not worth a line.
    return platform::is_not_found(first.error()) ? ExitSignalState::absent()
                                                 : ExitSignalState::unknown();
  }
  // Only a file seen by the first stat is stat'ed again, and the state comes from the second; e.g.
  // a file deleted in between is logged and then read as Absent.
  auto second = stat(path);
  if (!second) {
    CV_ERROR(kTarget, "Error reading metadata of {} {}", path.string(), second.error().message());
    return platform::is_not_found(second.error()) ? ExitSignalState::absent()
                                                  : ExitSignalState::unknown();
  }
  return ExitSignalState::present(second->modified);
}

ExitSignalState read_exit_signal(const mock_fs::FileSystem& fs) {
  auto data_folder = fs.data_dir();
  // No data folder reads as Absent, a known state, so a watch started there fires only if a later
  // reading differs.
  if (!data_folder) return ExitSignalState::absent();
  return read_exit_signal_in(*data_folder);
}

bool ExitSignalWatch::changed(const ExitSignalState& now) {
  using Kind = ExitSignalState::Kind;
  // A failed reading of a file that may still be there says nothing about it.
  if (now.kind == Kind::Unknown) return false;
  // An Unknown start takes the first known reading as its baseline without reporting it: Unknown,
  // then Present(t1), is no change; a later Present(t2) is one.
  if (start_.kind == Kind::Unknown) {
    start_ = now;
    return false;
  }
  // Kind and time both count, so touching a present file is a change, just as creating or deleting
  // it is.
  return now != start_;
}

void exit_signal_watch_loop(const mock_fs::FileSystem& fs, ExitSignalState start) {
  ExitSignalWatch watch(start);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (watch.changed(read_exit_signal(fs))) application::exit(kExitSignalExitCode);
  }
}

void exit_signal_watch_loop(const mock_fs::FileSystem& fs) {
  exit_signal_watch_loop(fs, read_exit_signal(fs));
}

void start_exit_signal_watcher(const mock_fs::FileSystem& fs) {
  ExitSignalState start = read_exit_signal(fs);
  std::thread([&fs, start] {
    panic_support::run_catching_panics([&fs, start] { exit_signal_watch_loop(fs, start); });
  }).detach();
}

}  // namespace process_setup::exit_signal
