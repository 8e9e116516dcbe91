#include "shared/log_buffer/shared_log_buffer.h"

#include "base/async_world/locked_value.h"

namespace log_buffer::shared_log_buffer {
namespace {

// Never destroyed: threads may read it while the process ends.
async_world::LockedValue<std::shared_ptr<LogBuffer>>& slot() {
  static auto* s = new async_world::LockedValue<std::shared_ptr<LogBuffer>>(create_log_buffer());
  return *s;
}

}  // namespace

void set_shared_log_buffer(std::shared_ptr<LogBuffer> buffer) {
  slot().set(std::move(buffer));
}

std::shared_ptr<LogBuffer> get_shared_log_buffer() {
  return slot().get();
}

}  // namespace log_buffer::shared_log_buffer
