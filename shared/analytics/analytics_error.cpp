/*
 * Turns an analytics error into the two strings the sender logs: a plain text and a debug form.
 * Both visit the error's variant with one lambda per alternative. The text of a failed send adds a
 * reason phrase, found by binary search in a fixed table of HTTP statuses. The debug form quotes
 * each free-text message as a JSON string, so quotes and control characters inside it stay
 * unambiguous.
 */
#include "shared/analytics/analytics_error.h"

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <utility>

namespace analytics {
namespace {

// Sorted by code.
constexpr std::pair<int, std::string_view> kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// Gives the text as a one-line JSON string literal with its quotes and escapes, so said "no"
// becomes "said \"no\"". Indent -1 keeps it on one line, ensure_ascii false leaves non-ASCII
// characters as they are, and the replace handler puts U+FFFD in place of invalid UTF-8 instead of
// throwing.
std::string quoted(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Joins the lambdas into one callable with every operator() visible, so std::visit calls the one
// for the held alternative; a kind without a matching lambda fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

std::string_view reason_phrase(int status) {
  constexpr std::string_view kUnknown = "<unknown status code>";
  // The table's sort by code is what makes lower_bound valid. A miss either reaches the end (599
  // lies past 511) or stops at a larger code (299 stops at 300), and the check below turns both
  // into the unknown text.
  auto it = std::lower_bound(std::begin(kReasonPhrases), std::end(kReasonPhrases), status,
                             [](const auto& entry, int code) { return entry.first < code; });
  if (it == std::end(kReasonPhrases) || it->first != status) return kUnknown;
  return it->second;
}

std::string AnalyticsError::text() const {
  // std::visit needs every lambda to return the same type, here std::string.
  return std::visit(Overload{
                        [](const Json& e) { return e.message; },
                        [](const http_requests::Error& e) { return e.text(); },
                        [](const Base64& e) { return e.message; },
                        [](const Msg& e) { return e.message; },
                        [](const ErrorSendingAnalytics& e) {
                          // For 599 this reads "Failed to send analytics with status 599 <unknown
                          // status code>".
                          return "Failed to send analytics with status " +
                                 std::to_string(e.status) + " " +
                                 std::string(reason_phrase(e.status));
                        },
                        [](const SendParametersNotSet&) {
                          // Built as std::string explicitly; a bare literal would return const
                          // char* and break the common return type.
                          return std::string("default send parameters not set");
                        },
                    },
                    kind);
}

std::string AnalyticsError::debug() const {
  std::string kind_debug = std::visit(
      Overload{
          [](const Json& e) { return "Json(" + quoted(e.message) + ")"; },
          [](const http_requests::Error& e) { return "Http(" + quoted(e.text()) + ")"; },
          [](const Base64& e) { return "Base64(" + quoted(e.message) + ")"; },
          [](const Msg& e) { return "Msg(" + quoted(e.message) + ")"; },
          [](const ErrorSendingAnalytics& e) {
            return "ErrorSendingAnalytics { status: " + std::to_string(e.status) + " }";
          },
          [](const SendParametersNotSet&) { return std::string("SendParametersNotSet"); },
      },
      kind);
  // The State part is the same fixed text for every kind.
  return "Error(" + kind_debug + ", State { next_error: None, backtrace: None })";
}

}  // namespace analytics
