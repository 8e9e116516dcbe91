/*
 * Decodes a FindCompletions body into its record, answers it from the shared completion client and
 * encodes the reply with the transport's to_json. The handler holds what lock() returns for the
 * whole call. It first selects the pending editor state by longest prefix match, then looks up
 * completions for the path's language. It sends the pending state to the engine before it checks
 * whether the lookup failed.
 */
#include "dive/orvel_endpoints/local/handlers/find_completions.h"

#include "base/languages/languages.h"
#include "base/log/log.h"
#include "dive/orvel_endpoints/local/handlers/completion_bodies.h"
#include "dive/orvel_transport/longest_prefix_match.h"
#include "dive/orvel_transport/selector.h"

namespace orvel_endpoints::local::handlers {

using request_chaining::RoutingError;
using request_chaining::RoutingStatus;

std::expected<FindCompletions, json::Error> FindCompletionsRoute::decode(json::Node body) {
  FindCompletions r;
  auto read =
      json::read_record(body, "FindCompletions",
                        {json::required("path", r.path), json::required("prefix", r.prefix),
                         json::required("suffix", r.suffix),
                         json::required("prefix_includes_beginning", r.prefix_includes_beginning),
                         json::optional("project_root", r.project_root, read_path_text),
                         json::optional("full_filename", r.full_filename, read_path_text),
                         json::optional("sdk_path", r.sdk_path, read_path_text)},
                        body_record_options());
  // Any read error is returned as it is and the partly filled record is dropped.
  if (!read) return std::unexpected(std::move(read.error()));
  return r;
}

json::Value FindCompletionsRoute::encode(const Reply& reply) {
  return orvel_transport::to_json(reply);
}

std::expected<FindCompletionsRoute::Reply, RoutingError> FindCompletionsRoute::Handler::handle(
    FindCompletions request, Context& shared) {
  auto client = shared->lock();
  // The path is copied before request.path is moved into the selection, because the language
  // lookup below still needs it.
  const std::string path = request.path;
  auto pending = orvel_transport::choose_longest_prefix_match(
      *client, {std::move(request.path), std::move(request.prefix), std::move(request.suffix),
                request.prefix_includes_beginning});
  // A failed selection gives InternalError with a null body, and nothing is sent to the engine.
  if (!pending) {
    CV_ERROR(kFindCompletionsTarget, "Some({})", pending.error().debug());
    return std::unexpected(RoutingError{RoutingStatus::InternalError, nullptr});
  }
  const languages::LanguageInfo language = languages::language_info_for_path(path);
  auto reply = orvel_transport::find_engine_completions(*client, language);
  // The engine goes on with the new state whatever the selection gave.
  orvel_transport::send_to_engine(std::move(*pending));
  // The lookup's failure is reported only after the send, so the engine has the new state even
  // when this request fails.
  if (!reply) {
    CV_ERROR(kFindCompletionsTarget, "{}", reply.error().debug());
    return std::unexpected(RoutingError{RoutingStatus::InternalError, nullptr});
  }
  return std::move(*reply);
}

}  // namespace orvel_endpoints::local::handlers
