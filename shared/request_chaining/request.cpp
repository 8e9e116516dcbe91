/*
 * Decodes request envelopes of version, kind and body. Both decoding paths share read_request and
 * differ only in how the body field is taken. json_decode reads the body through json::required,
 * while parse_request moves it out of the parsed document.
 */
#include "shared/request_chaining/request.h"

#include "base/json/reader.h"

namespace request_chaining {

std::expected<RequestKind, json::Error> json_decode(json::Node node,
                                                    std::type_identity<RequestKind>) {
  return json::read_enum<RequestKind>(node, "RequestKind", kRequestKindNames);
}

namespace {

// The envelope's rules; `body` says what to do with the body's node.
std::expected<Request, json::Error> read_request(json::Node node, json::Value& body_out,
                                                 json::Field body) {
  Request request;
  auto read = json::read_record(node, "Request",
                                {json::required("version", request.version),
                                 json::required("kind", request.kind), std::move(body)});
  if (!read) return std::unexpected(std::move(read.error()));
  // body_out was filled by the body field during read_record, so it is moved in only after every
  // field read succeeded.
  request.body = std::move(body_out);
  return request;
}

}  // namespace

std::expected<Request, json::Error> json_decode(json::Node node, std::type_identity<Request>) {
  json::Value body;
  return read_request(node, body, json::required("body", body));
}

json::ReadOptions request_read_options() {
  json::ReadOptions options;
  options.max_depth = 127;
  options.duplicate_keys = json::DuplicateKeys::KeepAll;
  return options;
}

std::expected<Request, json::Error> parse_request(std::string_view text) {
  auto document = json::parse_document(text, request_read_options());
  if (!document) return std::unexpected(std::move(document.error()));
  // The body is moved out of the document instead of copied: a line may
  // carry megabytes of it.
  json::Value body;
  json::Field take_body{"body",
                        json::Field::Presence::Required,
                        [&](json::Node node) -> std::expected<void, json::Error> {
                          // extract moves the body's value out of the document, which stays alive
                          // until read_request returns.
                          body = document->extract(node.value());
                          return {};
                        },
                        {}};
  // The root node is read in place, so only the body is taken out of the document.
  return read_request(document->node(), body, std::move(take_body));
}

}  // namespace request_chaining
