#include "base/platform/signals.h"

#include <pthread.h>

#include <csignal>

namespace platform {

void ignore_broken_pipe_signal() {
  std::signal(SIGPIPE, SIG_IGN);
}

void block_broken_pipe_signal_in_this_thread() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

}  // namespace platform
