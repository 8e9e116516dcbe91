#include "shared/request_chaining/request.h"

#include "base/json/reader.h"

namespace request_chaining {

std::expected<RequestKind, json::Error> json_decode(json::Node node,
                                                    std::type_identity<RequestKind>) {
  return json::read_enum<RequestKind>(node, "RequestKind", kRequestKindNames);
}

std::expected<Request, json::Error> json_decode(json::Node node, std::type_identity<Request>) {
  Request request;
  auto read = json::read_record(
      node, "Request",
      {json::required("version", request.version), json::required("kind", request.kind),
       json::required("body", request.body)});
  if (!read) return std::unexpected(std::move(read.error()));
  return request;
}

std::expected<Request, json::Error> parse_request(std::string_view text) {
  json::ReadOptions options;
  options.max_depth = 127;
  return json::decode_text<Request>(text, options);
}

}  // namespace request_chaining
