#pragma once
// Opening an address in the user's default browser. Callers take the
// interface, so that tests never start a browser.

#include <expected>
#include <string_view>
#include <system_error>

namespace platform {

class BrowserLauncher {
 public:
  virtual ~BrowserLauncher() = default;
  // Starts the browser and does not wait for it.
  virtual std::expected<void, std::error_code> open(std::string_view url) = 0;
};

// xdg-open with the address as its one argument (no shell).
BrowserLauncher& system_browser();

}  // namespace platform
