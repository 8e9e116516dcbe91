#pragma once
// The UTF-8 checks of base/text under the names that JSON callers know.

#include "base/text/utf8.h"

namespace json {

using text::is_valid_utf8;
using text::utf8_sequence_length;

}  // namespace json
