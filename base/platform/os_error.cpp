#include "base/platform/os_error.h"

namespace platform {

std::string os_error_message(int code) {
  return std::system_category().message(code);
}

std::string os_error_text(int code) {
  return os_error_message(code) + " (os error " + std::to_string(code) + ")";
}

std::string os_error_text(std::error_code code) {
  return code.message() + " (os error " + std::to_string(code.value()) + ")";
}

}  // namespace platform
