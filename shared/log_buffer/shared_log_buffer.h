#pragma once
// The process-wide log buffer shared by the start-up (which feeds it to the
// logger) and the GetLogs handler.

#include <memory>

#include "shared/log_buffer/log_buffer.h"

namespace log_buffer::shared_log_buffer {

// Replaces the buffer in the slot.
void set_shared_log_buffer(std::shared_ptr<LogBuffer> buffer);
// The buffer in the slot; an empty, unfed one until the start-up sets it.
std::shared_ptr<LogBuffer> get_shared_log_buffer();

}  // namespace log_buffer::shared_log_buffer
