/*
 * Decodes a FireQuery body with its nested enrichment and speculation records, then hands the
 * typed prefix to the shared completion client so the engine can start work early. Each
 * json_decode overload reads one record type, selected by its std::type_identity tag, using the
 * common body_record_options. Through finish, each returns its record only if the read succeeded.
 * The handler picks the pending state by longest prefix match, applies any speculation to it,
 * sends it to the engine and replies with an empty Reply, which encodes to null.
 */
#include "dive/orvel_endpoints/local/handlers/fire_query.h"

#include "base/log/log.h"
#include "dive/orvel_endpoints/local/handlers/completion_bodies.h"
#include "dive/orvel_transport/longest_prefix_match.h"
#include "dive/orvel_transport/guessed_text.h"

namespace orvel_endpoints::local::handlers {

using request_chaining::RoutingError;
using request_chaining::RoutingStatus;

namespace {

// Any JSON number, held as a 32-bit float.
std::expected<float, json::Error> read_score(json::Node node) {
  // Integers pass this check as well, so 3 is read as 3.0f; a string or any other non-number fails
  // with an error naming f32.
  if (!node->is_number()) return std::unexpected(json::invalid_type(node, "f32"));
  return node->get<float>();
}

// Takes the record only after the read has filled it.
template <class T>
std::expected<T, json::Error> finish(std::expected<void, json::Error> read, T value) {
  // The record is returned only when the read succeeded, so a failed read never yields a
  // half-filled value.
  if (!read) return std::unexpected(std::move(read.error()));
  return value;
}

}  // namespace

std::expected<Dependencies, json::Error> json_decode(json::Node node,
                                                     std::type_identity<Dependencies>) {
  Dependencies d;
  // Both keys are optional, so {} decodes to a Dependencies with neither field set.
  auto read = json::read_record(
      node, "Dependencies",
      {json::optional("imports", d.imports), json::optional("exports", d.exports)},
      body_record_options());
  return finish(std::move(read), std::move(d));
}

std::expected<SimilarSnippet, json::Error> json_decode(json::Node node,
                                                       std::type_identity<SimilarSnippet>) {
  SimilarSnippet s;
  // The filename is read through read_path_text, like the optional paths of FindCompletions; both
  // scores must be JSON numbers.
  auto read = json::read_record(
      node, "SimilarSnippet",
      {json::required("code", s.code), json::required("filename", s.filename, read_path_text),
       json::required("vector_score", s.vector_score, read_score),
       json::required("jaccard_score", s.jaccard_score, read_score)},
      body_record_options());
  return finish(std::move(read), std::move(s));
}

std::expected<SimilarSnippets, json::Error> json_decode(json::Node node,
                                                        std::type_identity<SimilarSnippets>) {
  SimilarSnippets s;
  // snippets is required, so {} fails while {"snippets": []} gives an empty list.
  auto read = json::read_record(node, "SimilarSnippets", {json::required("snippets", s.snippets)},
                                body_record_options());
  return finish(std::move(read), std::move(s));
}

std::expected<NeighboringFile, json::Error> json_decode(json::Node node,
                                                        std::type_identity<NeighboringFile>) {
  NeighboringFile f;
  auto read = json::read_record(
      node, "NeighboringFile",
      {json::required("path", f.path, read_path_text), json::required("content", f.content)},
      body_record_options());
  return finish(std::move(read), std::move(f));
}

std::expected<NeighboringFiles, json::Error> json_decode(json::Node node,
                                                         std::type_identity<NeighboringFiles>) {
  NeighboringFiles f;
  auto read = json::read_record(node, "NeighboringFiles", {json::required("files", f.files)},
                                body_record_options());
  return finish(std::move(read), std::move(f));
}

std::expected<PromptEnrichment, json::Error> json_decode(json::Node node,
                                                         std::type_identity<PromptEnrichment>) {
  PromptEnrichment e;
  // The three parts are independent; each one that is present is decoded by the overload above for
  // its type.
  auto read = json::read_record(node, "PromptEnrichment",
                                {json::optional("dependencies", e.dependencies),
                                 json::optional("similar_snippets", e.similar_snippets),
                                 json::optional("neighboring_files", e.neighboring_files)},
                                body_record_options());
  return finish(std::move(read), std::move(e));
}

std::expected<Speculation, json::Error> json_decode(json::Node node,
                                                    std::type_identity<Speculation>) {
  Speculation s;
  auto read = json::read_record(node, "Speculation",
                                {json::required("speculate_before", s.speculate_before),
                                 json::required("speculate_after", s.speculate_after)},
                                body_record_options());
  return finish(std::move(read), std::move(s));
}

// Unlike FindCompletions, suffix is optional here. The key "public" fills is_public. public and
// cached_only are required even though the handler never reads them.
std::expected<FireQuery, json::Error> FireQueryRoute::decode(json::Node body) {
  FireQuery q;
  auto read = json::read_record(
      body, "FireQuery",
      {json::required("path", q.path), json::required("prefix", q.prefix),
       json::required("prefix_includes_beginning", q.prefix_includes_beginning),
       json::optional("suffix", q.suffix), json::optional("enrichment", q.enrichment),
       json::optional("speculation", q.speculation), json::required("public", q.is_public),
       json::required("cached_only", q.cached_only)},
      body_record_options());
  return finish(std::move(read), std::move(q));
}

std::expected<FireQueryRoute::Reply, RoutingError> FireQueryRoute::Handler::handle(
    FireQuery query, Context& shared) {
  // What lock() returns is held across the selection, the speculation and the send.
  auto client = shared->lock();
  // No suffix: the entry's suffix is the FindCompletions request's business.
  auto pending = orvel_transport::choose_longest_prefix_match(
      *client, {std::move(query.path), std::move(query.prefix), std::nullopt,
                query.prefix_includes_beginning});
  // A failed selection gives InternalError with a null body, and nothing reaches the engine.
  if (!pending) {
    CV_ERROR(kFireQueryTarget, "Some({})", pending.error().debug());
    return std::unexpected(RoutingError{RoutingStatus::InternalError, nullptr});
  }
  // Without speculation the pending state is sent unchanged; with it, both strings are applied to
  // the state before it leaves.
  if (query.speculation) {
    orvel_transport::speculate(*pending, query.speculation->speculate_before,
                               query.speculation->speculate_after);
  }
  // The send does not wait for the engine, so the reply below is given at once.
  orvel_transport::send_to_engine(std::move(*pending));
  return Reply{};
}

}  // namespace orvel_endpoints::local::handlers
