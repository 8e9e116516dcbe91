#pragma once
// Process-wide signal dispositions.

namespace platform {

// A write to a pipe or socket whose reader is gone then fails with EPIPE
// instead of killing the process.
void ignore_broken_pipe_signal();

// The same for the calling thread alone (the signal is blocked there), for
// writers such as a TLS library that send without asking for no signal.
void block_broken_pipe_signal_in_this_thread();

}  // namespace platform
