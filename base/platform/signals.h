#pragma once
// Process-wide signal dispositions.

namespace platform {

// A write to a pipe or socket whose reader is gone then fails with EPIPE
// instead of killing the process.
void ignore_broken_pipe_signal();

}  // namespace platform
