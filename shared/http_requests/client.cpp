#include "shared/http_requests/client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "base/corvane_http_api/native_roots.h"
#include "base/text/debug_quoted.h"

namespace http_requests {
namespace {

using Clock = std::chrono::steady_clock;
using corvane_http_api::config::TlsClientConfig;

constexpr long kMaxRedirects = 10;
constexpr long kIdleConnectionSeconds = 90;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Only absolute http and https URLs are requested.
bool requestable(const std::string& url) {
  CURLU* parsed = curl_url();
  bool ok = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* scheme = nullptr;
  ok = ok && curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
  ok = ok && (std::string_view(scheme) == "http" || std::string_view(scheme) == "https");
  curl_free(scheme);
  curl_url_cleanup(parsed);
  return ok;
}

struct Location {
  std::string scheme;
  std::string url;
};

// A redirect's Location resolved against the address that sent it; none when
// it cannot be read (the transfer library then refuses it itself).
std::optional<Location> resolve_location(const char* base, const std::string& location) {
  CURLU* parsed = curl_url();
  bool ok =
      curl_url_set(parsed, CURLUPART_URL, base, 0) == CURLUE_OK &&
      curl_url_set(parsed, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  char* scheme = nullptr;
  char* url = nullptr;
  ok = ok && curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
       curl_url_get(parsed, CURLUPART_URL, &url, 0) == CURLUE_OK;
  std::optional<Location> out;
  if (ok) out = Location{scheme, url};
  curl_free(scheme);
  curl_free(url);
  curl_url_cleanup(parsed);
  return out;
}

bool sendable(std::string_view s) {
  return s.find_first_of("\r\n") == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

// "HTTP/1.1 404 Not Found" -> 404
int status_of(std::string_view line) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  int status = 0;
  std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
  return status;
}

ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT: return ErrorKind::InvalidRequest;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT: return ErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT: return ErrorKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return ErrorKind::Tls;
    case CURLE_TOO_MANY_REDIRECTS: return ErrorKind::TooManyRedirects;
    case CURLE_UNSUPPORTED_PROTOCOL:  // a reply without a status line, a redirect to ftp:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return ErrorKind::Protocol;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING: return ErrorKind::Transfer;
    default: return ErrorKind::Other;
  }
}

}  // namespace

struct HttpClient::Impl {
  ClientOptions options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex pool_mutex;
  std::vector<CURL*> idle;  // most recently used last

  ~Impl() {
    for (CURL* easy : idle) curl_easy_cleanup(easy);
    if (share != nullptr) curl_share_cleanup(share);
  }

  CURL* acquire() {
    {
      std::lock_guard lock(pool_mutex);
      if (!idle.empty()) {
        CURL* easy = idle.back();
        idle.pop_back();
        return easy;
      }
    }
    return curl_easy_init();
  }

  void release(CURL* easy) {
    curl_easy_reset(easy);  // keeps the handle's open connections
    std::lock_guard lock(pool_mutex);
    idle.push_back(easy);
  }

  // Runs for each new TLS context: our roots only, in a store of their own.
  CURLcode setup_tls(SSL_CTX* context) const {
    auto installed = options.tls ? options.tls->install(context)
                                 : corvane_http_api::config::install_roots(
                                       corvane_http_api::config::builtin_public_roots(), context);
    return installed ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
  }
};

namespace {

// One request on one easy handle: the phase timers and the sink's view.
struct Transfer {
  CURL* easy = nullptr;
  StreamSink* sink = nullptr;
  Timeouts timeouts;
  Deadline deadline = Deadline::WholeCall;
  enum class Phase { Connecting, AwaitingHead, Body } phase = Phase::Connecting;
  Clock::time_point phase_start = Clock::now();
  const Clock::time_point call_start = Clock::now();
  // When the final head was delivered: the body's own deadline counts from it.
  Clock::time_point body_start;
  curl_off_t received = 0;
  ResponseHead head;
  bool head_delivered = false;
  bool stopped_by_sink = false;
  std::string timeout;           // set when a phase timer ended the transfer
  std::string refused_redirect;  // set when a redirect would have left https
  std::optional<MinimumProgress> minimum_progress;
  std::optional<Clock::time_point> window_start;  // of the minimum-progress rule
  curl_off_t window_received = 0;
  LateDeadline late_deadline;
  bool ends_at_head = false;

  bool deliver_head() {
    if (head_delivered) return true;
    head_delivered = true;
    char* url = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    head.url = redacted_url(url != nullptr ? url : "");
    body_start = Clock::now();
    if (sink->on_head(head) == Flow::Stop) {
      stopped_by_sink = true;
      return false;
    }
    return true;
  }

  bool followed_redirect() const {
    const int s = head.status;
    return (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) &&
           head.headers.contains("Location");
  }

  // A redirect from https goes to https only, so that neither the request
  // nor its reply is ever carried in the clear after it began encrypted.
  bool redirect_allowed() {
    char* from = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &from);
    if (from == nullptr || !std::string_view(from).starts_with("https:")) return true;
    auto to = resolve_location(from, std::string(*head.headers.get("Location")));
    if (!to) return true;
    std::string scheme = to->scheme;
    std::ranges::transform(scheme, scheme.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme == "https") return true;
    // The address is the server's: cut, as every text from outside in a log.
    refused_redirect = "refused to follow a redirect from https to " + scheme + " (" +
                       text::cut_outside(redacted_url(to->url)) + ")";
    return false;
  }

  // The call's own deadline, beside the phase limits.
  template <typename OverSince>
  bool over_deadline(OverSince& over_since) const {
    switch (deadline) {
      case Deadline::WholeCall:
        return over_since(call_start, timeouts.total, "the call did not end");
      case Deadline::HeadThenBody:
        return head_delivered ? over_since(body_start, timeouts.total, "the body did not end")
                              : over_since(call_start, timeouts.total, "no final response head");
      case Deadline::None: return false;
    }
    return false;
  }

  static int on_ready(void* self, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(self);
    t->phase = Phase::AwaitingHead;
    t->phase_start = Clock::now();
    return CURL_PREREQFUNC_OK;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      t->head = ResponseHead{};
      t->head.status = status_of(trim(line));
    } else if (trim(line).empty()) {
      // The end of a head; 1xx heads are followed by the real one.
      if (t->head.status >= 200) {
        t->phase = Phase::Body;
        t->phase_start = Clock::now();
        // The receiver sees the final head at once, so that it can stop
        // before a body it does not want; a redirect that will be followed
        // is not final.
        if (t->followed_redirect()) {
          if (!t->redirect_allowed()) return 0;
        } else if (!t->deliver_head()) {
          return 0;
        }
      }
    } else if (line.front() == ' ' || line.front() == '\t') {
      // An obsolete folded line continues the previous field.
      t->head.headers.extend_last(trim(line));
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
      t->head.headers.add(std::string(trim(line.substr(0, colon))),
                          std::string(trim(line.substr(colon + 1))));
    }
    return size * count;
  }

  static size_t on_data(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    if (!t->deliver_head()) return 0;
    if (t->sink->on_body(std::string_view(data, size * count)) == Flow::Stop) {
      t->stopped_by_sink = true;
      return 0;
    }
    return size * count;
  }

  // The minimum-progress rule, checked on every progress call of the body.
  bool too_slow(Clock::time_point now, curl_off_t now_received);

  // Whether the whole body of the final head is in, as its length says.
  bool body_complete(curl_off_t now_received) const {
    const auto length = head.headers.get("Content-Length");
    if (!length) return false;
    curl_off_t expected = -1;
    const auto [end, error] =
        std::from_chars(length->data(), length->data() + length->size(), expected);
    return error == std::errc() && end == length->data() + length->size() &&
           now_received >= expected;
  }

  // Called often while bytes flow and about once a second while none do.
  static int on_progress(void* self, curl_off_t, curl_off_t now_received, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(self);
    const auto now = Clock::now();
    auto over_since = [&](Clock::time_point since, std::chrono::milliseconds limit,
                          const char* what) {
      if (now - since <= limit) return false;
      t->timeout = std::string(what) + " within " + std::to_string(limit.count()) + " ms";
      return true;
    };
    auto over = [&](std::chrono::milliseconds limit, const char* what) {
      return over_since(t->phase_start, limit, what);
    };
    if (t->over_deadline(over_since)) return 1;
    if (has_passed(t->late_deadline, now)) {
      t->timeout = "the call did not end by its caller's deadline";
      return 1;
    }
    // The library calls this only after it has handed over everything that
    // one read brought, so the body bytes that came with the head are in.
    if (t->ends_at_head && t->head_delivered && !t->body_complete(now_received)) {
      t->stopped_by_sink = true;
      return 1;
    }
    switch (t->phase) {
      case Phase::Connecting: return 0;  // the transfer library's connect time-out
      case Phase::AwaitingHead:
        return over(t->timeouts.response_head, "no response status line and headers") ? 1 : 0;
      case Phase::Body:
        if (t->too_slow(now, now_received)) return 1;
        if (now_received != t->received) {
          t->received = now_received;
          t->phase_start = now;
          return 0;
        }
        return over(t->timeouts.body_idle, "no further body bytes") ? 1 : 0;
    }
    return 0;
  }
};

bool Transfer::too_slow(Clock::time_point now, curl_off_t now_received) {
  if (!minimum_progress) return false;
  // A new hop after a redirect counts again from zero.
  if (!window_start || now_received < window_received) {
    window_start = now;
    window_received = now_received;
    return false;
  }
  if (now - *window_start < minimum_progress->window) return false;
  const auto moved = static_cast<std::uint64_t>(now_received - window_received);
  if (moved < minimum_progress->bytes) {
    timeout = "fewer than " + std::to_string(minimum_progress->bytes) + " body bytes within " +
              std::to_string(minimum_progress->window.count()) + " ms";
    return true;
  }
  window_start = now;
  window_received = now_received;
  return false;
}

class CollectingSink : public StreamSink {
 public:
  CollectingSink(Response& response, std::size_t limit) : response_(response), limit_(limit) {}
  Flow on_head(const ResponseHead& head) override {
    response_.head = head;
    return Flow::Continue;
  }
  Flow on_body(std::string_view piece) override {
    if (piece.size() > limit_ - response_.body.size()) {
      too_large_ = true;
      return Flow::Stop;
    }
    response_.body.append(piece);
    return Flow::Continue;
  }
  bool too_large() const { return too_large_; }

 private:
  Response& response_;
  std::size_t limit_;
  bool too_large_ = false;
};

// Keeps the head and drops what of the body came with it, up to a few KiB,
// so that a short reply leaves its connection for the next call.
class DiscardingSink : public StreamSink {
 public:
  static constexpr std::size_t kLimit = 4096;
  Flow on_head(const ResponseHead& head) override {
    head_ = head;
    return Flow::Continue;
  }
  Flow on_body(std::string_view piece) override {
    read_ += piece.size();
    return read_ > kLimit ? Flow::Stop : Flow::Continue;
  }
  const std::optional<ResponseHead>& head() const { return head_; }

 private:
  std::optional<ResponseHead> head_;
  std::size_t read_ = 0;
};

CURLcode ssl_context_callback(CURL*, void* context, void* impl) {
  return static_cast<const HttpClient::Impl*>(impl)->setup_tls(static_cast<SSL_CTX*>(context));
}

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* impl) {
  static_cast<HttpClient::Impl*>(impl)->share_locks[data].lock();
}

void share_unlock(CURL*, curl_lock_data data, void* impl) {
  static_cast<HttpClient::Impl*>(impl)->share_locks[data].unlock();
}

// The transfer library's text with the URL's query taken out, should it appear.
std::string scrubbed(std::string detail, std::string_view url) {
  const size_t query = url.find('?');
  if (query == std::string_view::npos) return detail;
  std::string_view secret = url.substr(query + 1);
  secret = secret.substr(0, secret.find('#'));
  if (secret.empty()) return detail;
  for (size_t at; (at = detail.find(secret)) != std::string::npos;) {
    detail.replace(at, secret.size(), "...");
  }
  return detail;
}

}  // namespace

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpClient::~HttpClient() = default;

std::expected<std::unique_ptr<HttpClient>, std::string> HttpClient::build(ClientOptions options) {
  global_init();
  if (options.tls) {
    // Try the configuration on a context now, so that a TLS library that
    // cannot offer it fails the build instead of every handshake.
    SSL_CTX* probe = SSL_CTX_new(TLS_client_method());
    if (probe == nullptr) return std::unexpected("cannot make a TLS context");
    auto installed = options.tls->install(probe);
    SSL_CTX_free(probe);
    if (!installed) return std::unexpected(installed.error().message);
  }
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->share = curl_share_init();
  if (impl->share == nullptr) return std::unexpected("cannot make a transfer share");
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, share_lock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

std::expected<Response, Error> HttpClient::send(const Request& request) {
  Response response;
  CollectingSink sink(response, request.body_limit);
  auto head = stream(request, sink);
  if (!head && sink.too_large()) {
    return std::unexpected(
        Error{ErrorKind::BodyTooLarge, head.error().request,
              "the body is larger than " + std::to_string(request.body_limit) + " bytes"});
  }
  if (!head) return std::unexpected(head.error());
  return response;
}

std::expected<ResponseHead, Error> HttpClient::send_for_status(const Request& request) {
  DiscardingSink sink;
  auto head = perform(request, sink, true);
  if (sink.head()) return *sink.head();
  return head;
}

std::expected<ResponseHead, Error> HttpClient::stream(const Request& request, StreamSink& sink) {
  return perform(request, sink, false);
}

std::expected<ResponseHead, Error> HttpClient::perform(const Request& request, StreamSink& sink,
                                                       bool ends_at_head) {
  // The address can be a server's (the download information names one): cut.
  const std::string shown = request.method + " " + text::cut_outside(redacted_url(request.url));
  auto fail = [&](ErrorKind kind, std::string detail) {
    return std::unexpected(Error{kind, shown, std::move(detail)});
  };
  if (has_passed(request.late_deadline)) {
    return fail(ErrorKind::Timeout, "the caller's deadline had passed before the call");
  }
  if (!sendable(request.method) || !sendable(request.url)) {
    return fail(ErrorKind::InvalidRequest, "line breaks in the method or URL");
  }
  if (!requestable(request.url)) return fail(ErrorKind::InvalidRequest, "not an http or https URL");
  curl_slist* header_list = nullptr;
  for (const auto& [name, value] : request.headers.fields()) {
    if (!sendable(name) || !sendable(value) || name.empty() ||
        name.find(':') != std::string::npos) {
      curl_slist_free_all(header_list);
      return fail(ErrorKind::InvalidRequest, "a header field that cannot be sent");
    }
    // "Name;" is how the library sends a field with an empty value.
    header_list =
        curl_slist_append(header_list, (value.empty() ? name + ";" : name + ": " + value).c_str());
  }
  // A request body goes at once; waiting for "100 Continue" only adds a pause.
  if (!request.headers.contains("Expect")) header_list = curl_slist_append(header_list, "Expect:");
  if (request.identity_encoding && !request.headers.contains("Accept-Encoding")) {
    header_list = curl_slist_append(header_list, "Accept-Encoding: identity");
  }

  const Timeouts timeouts = request.timeouts.value_or(impl_->options.timeouts);
  CURL* easy = impl_->acquire();
  if (easy == nullptr) {
    curl_slist_free_all(header_list);
    return fail(ErrorKind::Other, "cannot make a transfer handle");
  }
  Transfer transfer;
  transfer.easy = easy;
  transfer.sink = &sink;
  transfer.timeouts = timeouts;
  transfer.minimum_progress = request.minimum_progress;
  transfer.deadline = request.deadline;
  transfer.late_deadline = request.late_deadline;
  transfer.ends_at_head = ends_at_head;
  char error_buffer[CURL_ERROR_SIZE] = "";

  curl_easy_setopt(easy, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR,
                   request.url.starts_with("https:") ? "https" : "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  if (request.identity_encoding) {
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  } else {
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");  // every decoding the library has
  }
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
  if (request.deadline != Deadline::None) {
    // A backstop for the progress callback's own check of the deadline: the
    // library ends the transfer itself a little later.
    const auto backstop = (request.deadline == Deadline::HeadThenBody ? 2 : 1) * timeouts.total +
                          std::chrono::seconds(2);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(backstop.count()));
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);

  // Trust: nothing but the roots that setup_tls installs.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, ssl_context_callback);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, impl_.get());
  const bool verify = !impl_->options.tls || impl_->options.tls->verifies_server();
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  if (impl_->options.tls) {
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy, CURLOPT_SSL_ENABLE_ALPN, 0L);
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  }

  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.method == "POST" || !request.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, Transfer::on_ready);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Transfer::on_data);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, Transfer::on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

  CURLcode code = curl_easy_perform(easy);
  if (code == CURLE_OK && !transfer.deliver_head()) code = CURLE_WRITE_ERROR;
  impl_->release(easy);
  curl_slist_free_all(header_list);

  if (code == CURLE_OK) return transfer.head;
  if (!transfer.timeout.empty()) return fail(ErrorKind::Timeout, transfer.timeout);
  if (!transfer.refused_redirect.empty()) {
    return fail(ErrorKind::RedirectRefused, transfer.refused_redirect);
  }
  if (transfer.stopped_by_sink) return fail(ErrorKind::Aborted, "stopped by the receiver");
  std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
  // The transfer library's text may quote a server's bytes (a host name, a
  // header), and its buffer can end inside a character.
  return fail(kind_of(code), text::cut_outside(scrubbed(std::move(detail), request.url)));
}

}  // namespace http_requests
