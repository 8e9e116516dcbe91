/*
 * Records each panic into a mutex-guarded list through a hook installed for the object's lifetime,
 * and returns copies of the whole records or of their messages alone.
 */
#include "base/test_support/panic_catcher.h"

namespace test_support {

PanicCatcher::PanicCatcher() {
  panic_support::set_panic_hook([this](const panic_support::PanicInfo& info) {
    std::lock_guard lock(mutex_);
    panics_.push_back(info);
  });
}

// Removing the hook keeps a later panic from calling into a destroyed object.
PanicCatcher::~PanicCatcher() {
  panic_support::set_panic_hook(nullptr);
}

std::vector<panic_support::PanicInfo> PanicCatcher::panics() const {
  std::lock_guard lock(mutex_);
  return panics_;
}

std::vector<std::string> PanicCatcher::messages() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(panics_.size());
  for (const auto& p : panics_) out.push_back(p.message);
  return out;
}

}  // namespace test_support
