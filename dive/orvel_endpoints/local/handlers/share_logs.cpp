/*
 * Answers GetLogs with the lines that get_log_lines returns from the shared log buffer, wrapped as
 * {"log": lines}. The request body is null and carries nothing.
 */
#include "dive/orvel_endpoints/local/handlers/share_logs.h"

#include "shared/log_buffer/shared_log_buffer.h"

namespace orvel_endpoints::local::handlers {

json::Value GetLogsRoute::encode(const Reply& lines) {
  json::Value value = json::Value::object();
  value["log"] = lines;
  return value;
}

std::expected<GetLogsRoute::Reply, request_chaining::RoutingError> GetLogsRoute::Handler::handle(
    NullBody) {
  return log_buffer::shared_log_buffer::get_shared_log_buffer()->get_log_lines();
}

}  // namespace orvel_endpoints::local::handlers
