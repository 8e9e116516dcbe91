/*
 * Gives the completion route bodies two shared reading rules: a path reader that refuses
 * non-strings as a "path string" type error, and one record-options value built once and shared.
 */
#include "dive/orvel_endpoints/local/handlers/completion_bodies.h"

namespace orvel_endpoints::local::handlers {

std::expected<std::string, json::Error> read_path_text(json::Node node) {
  if (!node->is_string()) return std::unexpected(json::invalid_type(node, "path string"));
  return node->get<std::string>();
}

const json::RecordOptions& body_record_options() {
  // Unknown fields are skipped, and a surplus array element is reported as an invalid length
  // carrying the array's whole size.
  static const json::RecordOptions options{json::UnknownFields::Skip, true, [](json::Node array) {
                                             return json::invalid_length(array, array->size(),
                                                                         "fewer elements in array");
                                           }};
  return options;
}

}  // namespace orvel_endpoints::local::handlers
