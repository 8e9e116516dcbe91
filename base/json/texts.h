#pragma once
// Texts that both the reader and the decoders make.

#include <string>
#include <string_view>

#include "base/json/error.h"

namespace json::texts {

// A key given twice in one object.
std::string duplicate_key(Wording wording, std::string_view key);

}  // namespace json::texts
