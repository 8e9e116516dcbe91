#pragma once
// Repair of a configuration text that does not read as a record: a comma too
// many or too few, or a top-level member whose value does not fit its key.
// Works on the text in memory only; the file is never written.

#include <expected>
#include <string>
#include <string_view>

#include "base/json/error.h"
#include "shared/global_config/global_config.h"

namespace global_config {

// Reads `text` as a record; while that fails and attempts are left, mends the
// text by the reader's error and tries again with one attempt fewer. Gives
// the record or the error that ended the tries.
std::expected<GlobalConfig, json::Error> fix_faulty_config(std::string_view text, int attempts);

}  // namespace global_config
