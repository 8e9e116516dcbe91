// Entry of the Corvane-dive-local program.
#include <cstdio>
#include <cstdlib>

#include "base/panic/panic.h"
#include "base/platform/signals.h"
#include "dive/orvel_endpoints/startup.h"

int main() {
  // Writes to a reader that has gone away fail instead of ending the process.
  platform::ignore_broken_pipe_signal();
  const bool returned = panic_support::run_catching_panics([] { orvel_endpoints::binary_main(); });
  std::fflush(nullptr);
  // A panic of the main thread ends the process with 101 (the hook has
  // reported it). Either way no static destructor runs while other threads
  // may still use what they would destroy.
  std::_Exit(returned ? 0 : 101);
}
