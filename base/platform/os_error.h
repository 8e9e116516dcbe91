#pragma once
// An operating-system error as the program shows it, the one mapping from an
// error number to text: "No such file or directory (os error 2)".

#include <string>
#include <system_error>

namespace platform {

// The system's text for `code` (thread-safe).
std::string os_error_message(int code);
// The message, then " (os error N)".
std::string os_error_text(int code);
// The same for a system code; a code of another category gives its message alone.
std::string os_error_text(std::error_code code);

}  // namespace platform
