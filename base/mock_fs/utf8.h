#pragma once
// UTF-8 validation with the position and length of the first bad sequence.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mock_fs {

struct Utf8Error {
  // Bytes before the first bad sequence.
  size_t valid_up_to = 0;
  // Length of the bad sequence (1 to 3); absent when the data ends inside a
  // sequence that could still have been valid.
  std::optional<size_t> error_len;
};

// Absent when `bytes` is valid UTF-8.
std::optional<Utf8Error> validate_utf8(std::string_view bytes);
inline bool is_utf8(std::string_view bytes) {
  return !validate_utf8(bytes).has_value();
}
// Replaces every bad sequence by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace mock_fs
