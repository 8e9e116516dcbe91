#pragma once
// Reading rules shared by the bodies of the completion routes: path texts,
// and records that refuse extra array elements with the usual wording.

#include <expected>
#include <string>

#include "base/json/decode.h"

namespace orvel_endpoints::local::handlers {

// A JSON string held as a file-system path ("path string" in errors).
std::expected<std::string, json::Error> read_path_text(json::Node node);

// Record options: object or array form; more elements than fields are an
// invalid length against "fewer elements in array".
const json::RecordOptions& body_record_options();

}  // namespace orvel_endpoints::local::handlers
