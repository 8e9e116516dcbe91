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
std::expected<NullBody, json::Error> decode_null_body(json::Node body);

struct DownloadLocalModelRoute {
  static constexpr request_chaining::RequestKind kKind =
      request_chaining::RequestKind::DownloadLocalModel;
  using Request = NullBody;
  using Reply = NullBody;
  static std::expected<Request, json::Error> decode(json::Node body) {
    return decode_null_body(body);
  }
  static json::Value encode(const Reply&) { return nullptr; }
  struct Handler {
    std::expected<Reply, request_chaining::RoutingError> handle(Request request);
  };
};

struct LocalModelDownloadStateRoute {
  static constexpr request_chaining::RequestKind kKind =
      request_chaining::RequestKind::LocalModelDownloadState;
  using Request = NullBody;
  using Reply = orvel_local::DownloadState;
  static std::expected<Request, json::Error> decode(json::Node body) {
    return decode_null_body(body);
  }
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

struct LocalModelRelatedDataRoute {
  static constexpr request_chaining::RequestKind kKind =
      request_chaining::RequestKind::LocalModelRelatedData;
  using Request = NullBody;
  using Reply = ModelRelatedData;
  static std::expected<Request, json::Error> decode(json::Node body) {
    return decode_null_body(body);
  }
  // {"model_hash", "models_dir", "beams", "context_length"} in this order.
  static json::Value encode(const Reply& reply);
  struct Handler {
    std::expected<Reply, request_chaining::RoutingError> handle(Request request);
  };
};

}  // namespace orvel_endpoints::local::handlers
