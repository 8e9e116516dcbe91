#include "shared/log_buffer/shared_log_buffer.h"

#include <mutex>
#include <utility>

namespace log_buffer::shared_log_buffer {
namespace {

struct Slot {
  std::mutex mutex;
  std::shared_ptr<LogBuffer> buffer = create_log_buffer();
};

// Never destroyed: threads may read it while the process ends.
Slot& slot() {
  static auto* s = new Slot;
  return *s;
}

}  // namespace

void set_shared_log_buffer(std::shared_ptr<LogBuffer> buffer) {
  std::shared_ptr<LogBuffer> old;
  std::lock_guard lock(slot().mutex);
  old = std::exchange(slot().buffer, std::move(buffer));
}

std::shared_ptr<LogBuffer> get_shared_log_buffer() {
  std::lock_guard lock(slot().mutex);
  return slot().buffer;
}

}  // namespace log_buffer::shared_log_buffer
