#include "base/platform/os_error.h"

namespace platform {

std::string os_error_message(int code) {
  return std::system_category().message(code);
}

std::string os_error_text(int code) {
  return os_error_message(code) + " (os error " + std::to_string(code) + ")";
}

std::string os_error_text(std::error_code code) {
  // A code of our own (the kind found where a regular file belongs) has no
  // system number to show.
  if (code.category() != std::system_category() && code.category() != std::generic_category()) {
    return code.message();
  }
  return code.message() + " (os error " + std::to_string(code.value()) + ")";
}

}  // namespace platform
