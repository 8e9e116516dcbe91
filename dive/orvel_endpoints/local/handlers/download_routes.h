#pragma once
// The model download's routes: DownloadLocalModel starts a download thread
// and answers at once, LocalModelDownloadState reports where the download
// stands, LocalModelRelatedData names the model, its folder and the tuning.
// Each takes the body null only.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/json/decode.h"
#include "dive/orvel_local/download_state.h"
#include "shared/request_chaining/request.h"
#include "shared/request_chaining/routing_error.h"

namespace orvel_endpoints::local::handlers {

// The body of all three routes: null and nothing else.
struct NullBody {};
struct NullBodyRoute {
  using Request = NullBody;
  // Null is the only body; anything else is a type error.
  static std::expected<Request, json::Error> decode(json::Node body);
};

struct DownloadLocalModelRoute : NullBodyRoute {
  static constexpr request_chaining::RequestKind kKind =
      request_chaining::RequestKind::DownloadLocalModel;
  using Reply = NullBody;
  static json::Value encode(const Reply&) { return nullptr; }
  struct Handler {
    std::expected<Reply, request_chaining::RoutingError> handle(Request request);
  };
};

struct LocalModelDownloadStateRoute : NullBodyRoute {
  static constexpr request_chaining::RequestKind kKind =
      request_chaining::RequestKind::LocalModelDownloadState;
  using Reply = orvel_local::DownloadState;
  static json::Value encode(const Reply& reply);
  struct Handler {
    std::expected<Reply, request_chaining::RoutingError> handle(Request request);
  };
};

struct ModelRelatedData {
  std::string model_hash;
  std::optional<std::string> models_dir;
  std::optional<std::uint64_t> beams;
  std::optional<std::uint64_t> context_length;
};

struct LocalModelRelatedDataRoute : NullBodyRoute {
  static constexpr request_chaining::RequestKind kKind =
      request_chaining::RequestKind::LocalModelRelatedData;
  using Reply = ModelRelatedData;
  // {"model_hash", "models_dir", "beams", "context_length"} in this order.
  static json::Value encode(const Reply& reply);
  struct Handler {
    std::expected<Reply, request_chaining::RoutingError> handle(Request request);
  };
};

}  // namespace orvel_endpoints::local::handlers
