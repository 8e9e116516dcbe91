#pragma once
// Requests, response heads and errors of the HTTP client.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http_requests {

// Header fields in the order received; names compare without regard to case.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> fields) : fields_(fields) {}

  void add(std::string name, std::string value);
  // Appends " " + more to the last field's value (a folded header line).
  void extend_last(std::string_view more);
  // The first value of `name`, if any.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// How long each phase of a request may wait, and how long a whole call may
// last.
struct Timeouts {
  // Name resolution, TCP connect and TLS handshake of a new connection.
  std::chrono::milliseconds connect = std::chrono::seconds(30);
  // From the connection being ready (the request about to be sent) to the end
  // of the response's status line and header fields, for each redirect hop.
  std::chrono::milliseconds response_head = std::chrono::seconds(30);
  // Each wait for further body bytes.
  std::chrono::milliseconds body_idle = std::chrono::seconds(30);
  // The whole call, as the request's `deadline` applies it.
  std::chrono::milliseconds total = std::chrono::seconds(30);
};

// How a request's calls are bounded by the `total` time-out.
enum class Deadline {
  // From the start of the call to the end of the body.
  WholeCall,
  // Once until the final head has arrived, then afresh for reading the body.
  HeadThenBody,
  // Phase limits only: a transfer that keeps receiving runs as long as it
  // needs (the model-file download).
  None,
};

// The most a call that collects a body keeps.
inline constexpr std::size_t kDefaultBodyLimit = std::size_t{16} << 20;

// A body that must keep moving: fewer than `bytes` in a `window` (windows
// follow each other from the body's start) fails the transfer as a Timeout,
// even while each wait stays under the idle limit.
struct MinimumProgress {
  std::uint64_t bytes = 0;
  std::chrono::milliseconds window{0};
};

// A deadline that may be set while a call runs: none until then. The exit
// sets one for the analytics sends it waits for, and a call already under
// way for them must end by it too.
using LateDeadline = std::function<std::optional<std::chrono::steady_clock::time_point>()>;

// Whether `deadline` is set and `now` is at or past it.
bool has_passed(const LateDeadline& deadline,
                std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // The client's own when not given.
  std::optional<Timeouts> timeouts;
  Deadline deadline = Deadline::WholeCall;
  // For send(): a longer body fails the call with BodyTooLarge.
  std::size_t body_limit = kDefaultBodyLimit;
  // Offers no content coding ("Accept-Encoding: identity") and hands the
  // body over exactly as it arrives, for callers that count its bytes.
  bool identity_encoding = false;
  std::optional<MinimumProgress> minimum_progress;
  // Asked before the call and while it runs, beside `deadline`: once the
  // time it gives has passed, the call ends (or never begins) with Timeout.
  LateDeadline late_deadline;

  static Request get(std::string url);
  static Request post(std::string url, std::string body);
};

struct ResponseHead {
  int status = 0;
  Headers headers;
  // After redirects, without its query string (for logs and errors).
  std::string url;
};

struct Response {
  ResponseHead head;
  // Decoded (gzip, deflate, brotli, zstd) when the server encoded it.
  std::string body;
};

enum class ErrorKind {
  InvalidRequest,    // not an http(s) URL, or a header that cannot be sent
  Connect,           // name resolution or TCP connect failed
  Tls,               // handshake failed or the server certificate was refused
  Timeout,           // a phase or the whole call took longer than its limit
  TooManyRedirects,  // more than 10
  Protocol,          // malformed reply (status line, headers, encoding)
  Transfer,          // the connection broke or ended early while receiving
  Aborted,           // the caller's stream sink asked to stop
  BodyTooLarge,      // a collected body grew past the request's body_limit
  RedirectRefused,   // a redirect from https to another scheme
  Other,
};

// "Timeout", "Tls", ...
std::string_view kind_name(ErrorKind kind);

struct Error {
  ErrorKind kind = ErrorKind::Other;
  // "GET https://host/path": never the query string, user info or headers.
  std::string request;
  // What failed, from the transfer library or our own phase timers.
  std::string detail;

  // "error sending request GET https://host/path: <detail>"
  std::string text() const;
};

// The URL for logs and errors: scheme, host, port and path; the query
// string, fragment and user info are left out (they may hold credentials).
std::string redacted_url(std::string_view url);

}  // namespace http_requests
