/*
 * Declares the FireQuery request and its nested enrichment and speculation records, the
 * json_decode overloads that read them, and the route that ties decode, handle and encode
 * together. The route's Context is the same shared pointer to SharedCompletionClient that
 * FindCompletionsRoute uses. Its Reply carries nothing and always encodes to null.
 */
#pragma once
// FireQuery: the editor says what the user is typing, so that the engine
// starts expanding completions before they are asked for. Answered at once
// with null; the engine is never waited for.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/decode.h"
#include "dive/orvel_transport/client.h"
#include "shared/request_chaining/request.h"
#include "shared/request_chaining/routing_error.h"

namespace orvel_endpoints::local::handlers {

inline constexpr const char* kFireQueryTarget = "orvel_endpoints::handlers::fire_query";

struct Dependencies {
  std::optional<std::string> imports;
  std::optional<std::string> exports;
};
// Both scores default to 0 and are read from any JSON number by read_score.
struct SimilarSnippet {
  std::string code;
  std::string filename;
  float vector_score = 0;
  float jaccard_score = 0;
};
struct SimilarSnippets {
  std::vector<SimilarSnippet> snippets;
};
struct NeighboringFile {
  std::string path;
  std::string content;
};
struct NeighboringFiles {
  std::vector<NeighboringFile> files;
};
// Each part may be present or absent on its own.
struct PromptEnrichment {
  std::optional<Dependencies> dependencies;
  std::optional<SimilarSnippets> similar_snippets;
  std::optional<NeighboringFiles> neighboring_files;
};
// These are passed to orvel_transport::speculate in this order, before first and after second.
struct Speculation {
  std::string speculate_before;
  std::string speculate_after;
};

// Only path, prefix, prefix_includes_beginning and speculation are used; the
// others are read and checked, then dropped.
struct FireQuery {
  std::string path;
  std::string prefix;
  bool prefix_includes_beginning = false;
  std::optional<std::string> suffix;
  std::optional<PromptEnrichment> enrichment;
  std::optional<Speculation> speculation;
  // The field cannot be called public because that is a C++ keyword.
  bool is_public = false;  // "public"
  bool cached_only = false;
};

// Each overload reads one nested record; FireQueryRoute::decode reaches them through the
// enrichment and speculation fields.
std::expected<Dependencies, json::Error> json_decode(json::Node, std::type_identity<Dependencies>);
std::expected<SimilarSnippet, json::Error> json_decode(json::Node,
                                                       std::type_identity<SimilarSnippet>);
std::expected<SimilarSnippets, json::Error> json_decode(json::Node,
                                                        std::type_identity<SimilarSnippets>);
std::expected<NeighboringFile, json::Error> json_decode(json::Node,
                                                        std::type_identity<NeighboringFile>);
std::expected<NeighboringFiles, json::Error> json_decode(json::Node,
                                                         std::type_identity<NeighboringFiles>);
std::expected<PromptEnrichment, json::Error> json_decode(json::Node,
                                                         std::type_identity<PromptEnrichment>);
std::expected<Speculation, json::Error> json_decode(json::Node, std::type_identity<Speculation>);

struct FireQueryRoute {
  static constexpr request_chaining::RequestKind kKind = request_chaining::RequestKind::FireQuery;
  using Request = FireQuery;
  // Always null on success.
  struct Reply {};
  using Context = std::shared_ptr<orvel_transport::SharedCompletionClient>;
  static std::expected<Request, json::Error> decode(json::Node body);
  static json::Value encode(const Reply&) { return nullptr; }
  struct Handler {
    std::expected<Reply, request_chaining::RoutingError> handle(Request request, Context& client);
  };
};

}  // namespace orvel_endpoints::local::handlers
