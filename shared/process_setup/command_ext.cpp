/*
 * Reports a spawn attempt from its own thread: one notice goes over a rendezvous channel, then a
 * started child gets its stdin closed, is waited for, and has its exit status logged as text from
 * the two formatters. An untaken notice panics only when the spawn failed.
 */
#include "shared/process_setup/command_ext.h"

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/panic/panic.h"

namespace process_setup::command_ext {
namespace {

constexpr const char* kTarget = "process_setup::command_ext";

}  // namespace

std::string exit_code_text(std::int32_t code) {
  auto bits = static_cast<std::uint32_t>(code);
  // As int32 such codes are negative; e.g. -1 has the bits 0xffffffff and prints as that, while
  // 101 stays "101".
  if (bits & 0x80000000u) return fmt::format("{:#x}", bits);
  return std::to_string(code);
}

std::string exit_status_text(const platform::ExitStatus& status) {
  if (status.code) return "exit code: " + exit_code_text(*status.code);
  if (status.signal) {
    std::string text =
        fmt::format("signal: {} ({})", *status.signal, platform::signal_name(*status.signal));
    if (status.core_dumped) text += " (core dumped)";
    return text;
  }
  return "unknown status";
}

void run_child_process(SpawnResult spawned, async_world::Sender<ChildStartNotice> notice) {
  if (!spawned) {
    std::string text = "could not spawn child: " + spawned.error().message();
    // send is false when nobody takes the notice; the failure then has no other reader, so it
    // panics.
    if (!notice.send(ChildStartNotice::failed(spawned.error()))) panic_support::panic(text);
    return;
  }
  platform::Child& child = *spawned;
  if (!notice.send(ChildStartNotice::started())) {
    CV_WARN(kTarget, "Failed to notify of child start {}", "SendError { .. }");
  }
  // The child sees the end of its input.
  child.stdin_pipe().close();
  auto status = child.wait();
  if (status) {
    CV_INFO(kTarget, "child exited with status {}", exit_status_text(*status));
  } else {
    CV_ERROR(kTarget, "failed to wait on child to exit: {}", status.error().message());
  }
  // The child's pipes close with `spawned`, the sender with `notice`.
}

}  // namespace process_setup::command_ext
