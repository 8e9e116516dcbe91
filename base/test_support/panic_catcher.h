#pragma once
// Panics caught for one test: the process's panic hook records them instead
// of printing, and is removed again afterwards.

#include <mutex>
#include <string>
#include <vector>

#include "base/panic/panic.h"

namespace test_support {

// Installs itself as the panic hook for its lifetime; afterwards no hook is
// installed. Panics of every thread are recorded, in the order they came.
class PanicCatcher {
 public:
  PanicCatcher();
  ~PanicCatcher();
  PanicCatcher(const PanicCatcher&) = delete;
  PanicCatcher& operator=(const PanicCatcher&) = delete;

  std::vector<panic_support::PanicInfo> panics() const;
  std::vector<std::string> messages() const;

 private:
  mutable std::mutex mutex_;
  std::vector<panic_support::PanicInfo> panics_;
};

}  // namespace test_support
