#pragma once
// The file-system facade's names for the UTF-8 checks of base/text.

#include <string_view>

#include "base/text/utf8.h"

namespace mock_fs {

using text::to_utf8_lossy;
using text::Utf8Error;
using text::validate_utf8;

inline bool is_utf8(std::string_view bytes) {
  return text::is_valid_utf8(bytes);
}

}  // namespace mock_fs
