#pragma once
// A model-file store for tests on 127.0.0.1: serves one file at any path,
// answers "Range: bytes=N-" with 206 and Content-Range, and applies a fault
// chosen per request (the first request of a download is its probe).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/test_support/net/raw_server.h"

namespace resumable_downloader::testing {

struct Fault {
  enum class Kind {
    None,
    DropAfter,          // close the connection after `bytes` body bytes
    IgnoreRange,        // 200 with the whole file to a ranged request
    Status,             // answer `status` with a small error page
    NoContentLength,    // no Content-Length; the body (then `bytes` of junk) ends at close
    Stall,              // send the head, then nothing
    WrongRangeStart,    // 206 whose Content-Range starts one byte later than asked
    HoldAfter,          // send `bytes` body bytes, then the rest once release_holds() is called
    EndlessBody,        // 200 without any length: the whole file, then junk until the client goes
    DeclaredLength,     // Content-Length `bytes`; the body, then junk until the client goes
    Gzip,               // the body gzip-encoded, with "Content-Encoding: gzip"
    Trickle,            // the body one byte at a time, `pause` after each
    Unsatisfiable,      // 416 with "Content-Range: bytes */`bytes`"
    UnsatisfiableBare,  // 416 without Content-Range
  };
  Kind kind = Kind::None;
  std::uint64_t bytes = 0;
  int status = 500;
  std::chrono::milliseconds pause{0};
};

struct SeenRequest {
  std::string head;
  std::optional<std::uint64_t> range_start;
  std::string user_agent;
  std::string accept_encoding;
};

class DownloadServer {
 public:
  explicit DownloadServer(std::string file);
  // Releases any held transfer before the connections are joined.
  ~DownloadServer();
  // Chooses the fault of request `index` (0 is the first the server sees).
  void set_faults(std::function<Fault(std::size_t index)> faults);
  std::string url(std::string_view path = "/model.bin") const { return raw_->url(path); }
  std::vector<SeenRequest> requests() const;
  // Whether a HoldAfter transfer has sent its first bytes and now waits,
  // waiting up to `timeout` for one to get there.
  bool wait_until_holding(std::chrono::milliseconds timeout);
  // Lets every held transfer, and any later one, send the rest.
  void release_holds();

 private:
  void serve(test_support::RawConnection& connection);

  std::string file_;
  mutable std::mutex mutex_;
  std::function<Fault(std::size_t)> faults_;
  std::vector<SeenRequest> requests_;
  std::condition_variable hold_changed_;
  bool holding_ = false;
  bool released_ = false;
  std::unique_ptr<test_support::RawServer> raw_;
};

// AES-256-CBC with PKCS#7 padding, as model files travel.
std::string encrypt_aes256_cbc(std::string_view plain, std::string_view key, std::string_view iv);
std::string encode_base64(std::string_view bytes);
// The gzip form of `bytes` (RFC 1952).
std::string gzip(std::string_view bytes);

}  // namespace resumable_downloader::testing
