/*
 * Keeps header fields in arrival order and finds them by name without regard to case. It also
 * builds GET and POST requests, checks a late deadline, names error kinds, and formats error text.
 * redacted_url cuts a URL down for logs by removing its query, fragment and user info.
 */
#include "shared/http_requests/message.h"

#include <algorithm>

namespace http_requests {
namespace {

// ranges::equal also requires equal lengths. The cast to unsigned char keeps tolower defined for
// bytes above 127. For example, "Content-Type" matches "content-type".
bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::extend_last(std::string_view more) {
  // Does nothing when no field has been added yet.
  if (!fields_.empty()) (fields_.back().second += ' ') += more;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    // Returns the first match in arrival order, so a repeated name yields its earliest value.
    if (same_name(n, name)) return v;
  }
  return std::nullopt;
}

// The views point into fields_ and last only until fields_ next changes.
std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [n, v] : fields_) {
    if (same_name(n, name)) values.push_back(v);
  }
  return values;
}

bool has_passed(const LateDeadline& deadline, std::chrono::steady_clock::time_point now) {
  // An empty function means no late deadline.
  if (!deadline) return false;
  const auto by = deadline();
  // A function that returns nullopt has not passed yet. Reaching the exact time counts as passed.
  return by && now >= *by;
}

Request Request::get(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

Request Request::post(std::string url, std::string body) {
  Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(body);
  return request;
}

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidRequest: return "InvalidRequest";
    case ErrorKind::Connect: return "Connect";
    case ErrorKind::Tls: return "Tls";
    case ErrorKind::Timeout: return "Timeout";
    case ErrorKind::TooManyRedirects: return "TooManyRedirects";
    case ErrorKind::Protocol: return "Protocol";
    case ErrorKind::Transfer: return "Transfer";
    case ErrorKind::Aborted: return "Aborted";
    case ErrorKind::BodyTooLarge: return "BodyTooLarge";
    case ErrorKind::RedirectRefused: return "RedirectRefused";
    case ErrorKind::Other: return "Other";
  }
  // Reached only for a value outside the listed enumerators.
  return "Other";
}

std::string Error::text() const {
  return "error sending request " + request + ": " + detail;
}

std::string redacted_url(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const size_t scheme_end = url.find("://");
  // Without "://" the text after the query cut is returned as it is.
  if (scheme_end == std::string_view::npos) return std::string(url);
  const size_t authority = scheme_end + 3;
  const size_t path = url.find('/', authority);
  // When no '/' follows, npos minus authority is still larger than what is left, so substr takes
  // the rest of the URL.
  const std::string_view host_part = url.substr(authority, path - authority);
  // The host starts after the last '@'.
  const size_t at = host_part.rfind('@');
  std::string out(url.substr(0, authority));
  out += at == std::string_view::npos ? host_part : host_part.substr(at + 1);
  if (path != std::string_view::npos) out += url.substr(path);
  return out;
}

}  // namespace http_requests
