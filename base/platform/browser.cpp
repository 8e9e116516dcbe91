/*
 * system_browser is a single XdgOpen that lives for the whole process. It spawns xdg-open with the
 * URL as its only argument and with stdin and stdout set to null. It returns as soon as the child
 * has started.
 */
#include "base/platform/browser.h"

#include <string>
#include <thread>

#include "base/platform/process.h"

namespace platform {
namespace {

class XdgOpen final : public BrowserLauncher {
 public:
  std::expected<void, std::error_code> open(std::string_view url) override {
    Command command;
    command.program = "xdg-open";
    command.args = {std::string(url)};
    command.stdin_mode = Stdio::Null;
    command.stdout_mode = Stdio::Null;
    auto child = spawn(command);
    // A spawn failure is passed back as its error code, and no reaper thread is started.
    if (!child) return std::unexpected(child.error());
    // Reaped aside, so that the caller never waits for the browser.
    std::thread([c = std::move(*child)]() mutable { (void)c.wait(); }).detach();
    return {};
  }
};

}  // namespace

BrowserLauncher& system_browser() {
  // Never destroyed, so the returned reference stays valid until the process exits.
  static XdgOpen* launcher = new XdgOpen;
  return *launcher;
}

}  // namespace platform
