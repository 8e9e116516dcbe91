/*
 * Sets SIGPIPE to be ignored for the whole process.
 */
#include "base/platform/signals.h"

#include <csignal>

namespace platform {

void ignore_broken_pipe_signal() {
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace platform
