/*
 * Implements the three model-download routes, each taking only a null body through
 * NullBodyRoute::decode. DownloadLocalModel hands the work to a detached thread and replies at
 * once; LocalModelDownloadState replies with a snapshot of the shared download state.
 * LocalModelRelatedData gathers the model hash, the models folder and any tuning result, and turns
 * a folder failure into an InternalError whose message comes from related_data_message.
 */
#include "dive/orvel_endpoints/local/handlers/download_routes.h"

#include <fmt/format.h>

#include <thread>

#include "base/log/log.h"
#include "base/panic/panic.h"
#include "base/text/utf8.h"
#include "dive/orvel_local/downloader.h"
#include "dive/orvel_local/downloader_v2.h"
#include "dive/orvel_local/model_files.h"
#include "dive/orvel_local/model_lock.h"
#include "dive/orvel_local/tune_result.h"
#include "shared/orvel_protocol/meta_data_loader.h"

namespace orvel_endpoints::local::handlers {
namespace {

using request_chaining::RoutingError;
using request_chaining::RoutingStatus;

// The message of a model-data failure: the text of a Msg, the name of a
// unit kind, nothing for a kind that wraps a lower component's error.
std::string related_data_message(const orvel_local::Error& error) {
  using Kind = orvel_local::LocalErrorKind;
  switch (error.kind()) {
    case Kind::Msg: return error.text();
    case Kind::SendError:
    case Kind::NoApiKey:
    case Kind::WrongChecksum:
    case Kind::CannotReadMetadata:
    case Kind::MetadataReadFailed:
    case Kind::UnknownEncryptionDetails: return std::string(orvel_local::kind_name(error.kind()));
    // Any other kind gives an empty message, so the reply body is {"message":""}, as the test with
    // no data folder expects.
    default: return "";
  }
}

// Renders the optional as Some("...") or None for the trace line below.
std::string debug_optional(const std::optional<std::string>& text) {
  return text ? fmt::format("Some(\"{}\")", *text) : "None";
}

}  // namespace

std::expected<NullBody, json::Error> NullBodyRoute::decode(json::Node body) {
  // Any non-null body, even {} or [], is a type error against "unit", which the test sees answered
  // as BadRequestBody.
  if (!body->is_null()) return std::unexpected(json::invalid_type(body, "unit"));
  return NullBody{};
}

std::expected<NullBody, RoutingError> DownloadLocalModelRoute::Handler::handle(NullBody) {
  // Not kept and never joined: the download outlives the request.
  std::thread([] {
    (void)panic_support::run_catching_panics(orvel_local::run_download_thread);
  }).detach();
  // Success only means the thread was started; its course is read through LocalModelDownloadState.
  return NullBody{};
}

json::Value LocalModelDownloadStateRoute::encode(const orvel_local::DownloadState& state) {
  return orvel_local::download_state_json(state);
}

std::expected<orvel_local::DownloadState, RoutingError>
LocalModelDownloadStateRoute::Handler::handle(NullBody) {
  // A copy: the download replaces the state on every piece and never waits
  // for the reply to be built.
  return orvel_local::current_download_state()->snapshot();
}

json::Value LocalModelRelatedDataRoute::encode(const ModelRelatedData& reply) {
  json::Value value = json::Value::object();
  value["model_hash"] = reply.model_hash;
  // A missing value is written as an explicit null, so all four keys appear in every reply.
  value["models_dir"] = reply.models_dir ? json::Value(*reply.models_dir) : json::Value(nullptr);
  value["beams"] = reply.beams ? json::Value(*reply.beams) : json::Value(nullptr);
  value["context_length"] =
      reply.context_length ? json::Value(*reply.context_length) : json::Value(nullptr);
  return value;
}

std::expected<ModelRelatedData, RoutingError> LocalModelRelatedDataRoute::Handler::handle(
    NullBody) {
  ModelRelatedData data;
  // The reply's hash is looked up in the built-in metadata for the downloader's model size and
  // hash.
  auto [hash, size] = orvel_local::model_downloader_identity();
  data.model_hash = orvel_protocol::meta_data_loader::builtin_model_metadata(
                        static_cast<orvel_protocol::ModelSize>(size), hash)
                        .model_hash;
  std::optional<orvel_local::Error> failure;
  auto env = orvel_local::acquisition_environment();
  // With no file system set, the failure is the Msg "no data folder", whose text becomes the
  // reply's message.
  auto dir = env.fs ? orvel_local::models_dir(*env.fs)
                    : std::unexpected(orvel_local::Error::from_msg("no data folder"));
  if (!dir) {
    failure = std::move(dir.error());
  } else {
    // A folder name that is not valid UTF-8 leaves models_dir empty, sent as null, and does not
    // fail the request.
    if (text::is_valid_utf8(dir->native())) data.models_dir = dir->string();
    CV_TRACE("orvel_local::downloader",
             "model data: OrvelLocalModelRelatedData {{ model_hash: \"{}\", models_dir: {} }}",
             data.model_hash, debug_optional(data.models_dir));
  }
  // The slot stays empty until a tune result is set, and then both fields come from it; e.g.
  // TuneResult{48, 1, 8} gives beams 1 and context_length 48.
  if (auto tuned = orvel_local::tune_result_slot().get()) {
    data.beams = tuned->beams;
    data.context_length = tuned->context_length;
  }
  // A folder failure outweighs everything gathered: the reply is InternalError with only a
  // message.
  if (failure) {
    return std::unexpected(request_chaining::routing_error_with_message(
        RoutingStatus::InternalError, related_data_message(*failure)));
  }
  return data;
}

}  // namespace orvel_endpoints::local::handlers
