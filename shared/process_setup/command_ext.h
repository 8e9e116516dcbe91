#pragma once
// Finishing the start of a child process on a thread of its own: tell the
// starting thread once whether the child started, then wait for the child to
// end and log how it ended. The child is not killed when the engine ends.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include "base/async_world/channel.h"
#include "base/platform/process.h"

namespace process_setup::command_ext {

// Whether the child started: no error, or the system's error that stopped it.
struct ChildStartNotice {
  std::optional<std::error_code> error;

  static ChildStartNotice started() { return {}; }
  static ChildStartNotice failed(std::error_code ec) { return {ec}; }
  bool ok() const { return !error; }
};

using SpawnResult = std::expected<platform::Child, std::error_code>;

// A code in decimal; one with its top bit set in lower-case hexadecimal after "0x".
std::string exit_code_text(std::int32_t code);
// "exit code: 0", or for a child ended by a signal "signal: 9 (SIGKILL)".
std::string exit_status_text(const platform::ExitStatus& status);

// Sends the notice over `notice` (a rendezvous channel: the send waits for the
// caller to take it) and, when the child started, closes its standard input,
// waits for it without a time limit and logs its exit status. A failed start
// whose notice nobody takes panics on this thread with
// "could not spawn child: " + the error.
void run_child_process(SpawnResult spawned, async_world::Sender<ChildStartNotice> notice);

}  // namespace process_setup::command_ext
