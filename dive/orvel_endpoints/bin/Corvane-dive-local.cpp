// Entry of the Corvane-dive-local program.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/mock_fs/file_system.h"
#include "base/panic/panic.h"
#include "base/platform/signals.h"
#include "dive/orvel_endpoints/startup.h"

int main() {
  // Writes to a reader that has gone away fail instead of ending the process.
  platform::ignore_broken_pipe_signal();
  // Detached threads use it until the process ends: never destroyed.
  static const auto* file_system = new mock_fs::SystemFileSystem();
  const auto panicked =
      panic_support::run_until_panic([] { orvel_endpoints::binary_main(*file_system); });
  if (panicked) {
    // The hook reported it to the log, which the user may not see: a failed
    // start says why on standard error too, in one line.
    const std::string line = panic_support::panic_line(*panicked) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  std::fflush(nullptr);
  // A panic of the main thread ends the process with 101 (the hook has
  // reported it). Either way no static destructor runs while other threads
  // may still use what they would destroy.
  std::_Exit(panicked ? 101 : 0);
}
