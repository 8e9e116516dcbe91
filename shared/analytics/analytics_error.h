#pragma once
// The error of the analytics sender, with the texts the send loop logs.

#include <string>
#include <string_view>
#include <variant>

#include "shared/http_requests/message.h"

namespace analytics {

// The standard reason phrase of an HTTP status, "<unknown status code>" for a
// code without one.
std::string_view reason_phrase(int status);

struct AnalyticsError {
  // A JSON writing failure, by its text.
  struct Json {
    std::string message;
  };
  // A Base64 decoding failure, by its text.
  struct Base64 {
    std::string message;
  };
  struct Msg {
    std::string message;
  };
  // The endpoint answered with a status outside 200 to 299.
  struct ErrorSendingAnalytics {
    int status = 0;
  };
  // No send-parameters provider is installed.
  struct SendParametersNotSet {};

  using Kind = std::variant<Json, http_requests::Error, Base64, Msg, ErrorSendingAnalytics,
                            SendParametersNotSet>;
  Kind kind;

  // "Failed to send analytics with status 503 Service Unavailable", ...
  std::string text() const;
  // Error(<kind>, State { next_error: None, backtrace: None }); the sender
  // never chains a cause and records no backtrace.
  std::string debug() const;
};

}  // namespace analytics
