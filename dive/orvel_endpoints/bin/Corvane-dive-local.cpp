// Entry of the Corvane-dive-local program.
#include <cstdio>
#include <cstdlib>

#include "base/mock_fs/file_system.h"
#include "base/panic/panic.h"
#include "base/platform/signals.h"
#include "dive/orvel_endpoints/startup.h"

int main() {
  // Writes to a reader that has gone away fail instead of ending the process.
  platform::ignore_broken_pipe_signal();
  // Detached threads use it until the process ends: never destroyed.
  static const auto* file_system = new mock_fs::SystemFileSystem();
  const bool returned =
      panic_support::run_catching_panics([] { orvel_endpoints::binary_main(*file_system); });
  std::fflush(nullptr);
  // A panic of the main thread ends the process with 101 (the hook has
  // reported it). Either way no static destructor runs while other threads
  // may still use what they would destroy.
  std::_Exit(returned ? 0 : 101);
}
