#pragma once
// For tests of the sign-in and its users: a token service on 127.0.0.1 over
// HTTPS whose replies the test switches, a settable clock and a ticker that
// ticks when the test says so.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "base/corvane_http_api/config.h"
#include "base/test_support/hang_guard.h"
#include "base/test_support/net/certificates.h"
#include "base/test_support/net/local_server.h"
#include "shared/auth/sign_in.h"

namespace auth::firebase::testing {

inline const test_support::TestPki& token_service_pki() {
  static const auto* instance = new test_support::TestPki;
  return *instance;
}

// Makes the process's TLS settings trust the test root (call before any
// client is built).
inline void trust_token_service_root() {
  corvane_http_api::config::TlsSettings settings;
  settings.roots.add(token_service_pki().root.der());
  corvane_http_api::config::replace_tls_settings(std::move(settings));
}

inline constexpr const char* kAccount =
    R"({"users":[{"localId":"u1","email":"ada@example.com","displayName":"Ada","extra":1}]})";

class FakeTokenService {
 public:
  FakeTokenService() : server_(token_service_pki().server) {
    server_.post(kTokenPath, [this](const httplib::Request&, httplib::Response& out) {
      std::lock_guard lock(mutex_);
      out.status = token_status_;
      out.set_content(token_body_.empty() ? next_token_reply() : token_body_, "application/json");
    });
    server_.post(kAccountsLookupPath, [this](const httplib::Request&, httplib::Response& out) {
      std::lock_guard lock(mutex_);
      out.status = lookup_status_;
      out.set_content(lookup_body_, "application/json");
    });
    server_.start();
  }

  // Empty body: a good reply with the next id token ("id-1", "id-2", ...).
  void answer_token(int status, std::string body = {}) {
    std::lock_guard lock(mutex_);
    token_status_ = status;
    token_body_ = std::move(body);
  }
  void answer_lookup(int status, std::string body) {
    std::lock_guard lock(mutex_);
    lookup_status_ = status;
    lookup_body_ = std::move(body);
  }
  void answer_expired() {
    answer_token(400, R"({"error":{"code":400,"message":"TOKEN_EXPIRED","status":"INVALID"}})");
  }
  std::string last_id_token() const {
    std::lock_guard lock(mutex_);
    return "id-" + std::to_string(issued_);
  }

  std::string origin() const { return server_.url(""); }
  std::vector<test_support::SeenRequest> requests() const { return server_.requests(); }
  std::size_t requests_to(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path == path;
    return n;
  }

 private:
  std::string next_token_reply() {
    return R"({"expires_in":"3600","token_type":"Bearer","refresh_token":"not-kept","id_token":"id-)" +
           std::to_string(++issued_) + R"(","user_id":"u1"})";
  }

  test_support::LocalServer server_;
  mutable std::mutex mutex_;
  int token_status_ = 200;
  std::string token_body_;
  int lookup_status_ = 200;
  std::string lookup_body_ = kAccount;
  int issued_ = 0;
};

// UTC time that the test sets.
class FakeClock {
 public:
  explicit FakeClock(std::int64_t seconds) : seconds_(seconds) {}
  DateTime now() const { return DateTime::from_utc(seconds_.load(), 0); }
  void set(std::int64_t seconds) { seconds_ = seconds; }
  std::int64_t seconds() const { return seconds_; }

 private:
  std::atomic<std::int64_t> seconds_;
};

// tick() delivers one tick and returns once the refresh thread has finished
// that pass and waits again.
class ManualTicker final : public RefreshTicker {
 public:
  bool wait() override {
    std::unique_lock lock(mutex_);
    ++waits_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return pending_ > 0 || closed_; });
    if (closed_) return false;
    --pending_;
    return true;
  }
  void close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  // False when the thread did not come back within the hang guard.
  bool tick() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, test_support::kHangGuard, [&] { return waits_ > 0; })) {
      return false;
    }
    const auto target = waits_ + 1;
    ++pending_;
    changed_.notify_all();
    return changed_.wait_for(lock, test_support::kHangGuard, [&] { return waits_ >= target; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t waits_ = 0;
  int pending_ = 0;
  bool closed_ = false;
};

}  // namespace auth::firebase::testing
