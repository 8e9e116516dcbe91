/*
 * A test HTTP server over raw connections that serves one in-memory file. For each connection,
 * serve() reads the request head, records it, and asks the fault function for a fault using the
 * request's index. It then builds the status line and headers, and sends the body in 64 KiB parts
 * shaped by that fault. HoldAfter transfers block on a condition variable that wait_until_holding
 * and release_holds share under the same mutex. The file also holds gzip, AES-256-CBC and base64
 * helpers for building test files.
 */
#include "shared/resumable_downloader/testing/download_server.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace resumable_downloader::testing {
namespace {

// The search is for "\r\n" + name + ":" in a lowercased copy. This makes the name match
// case-insensitive and means the request line can never match. The value is cut from the original
// text, so its case is kept, and leading spaces are removed. If no CRLF follows, substr runs to
// the end.
std::optional<std::string> header_value(const std::string& head, std::string_view name) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string key = "\r\n" + std::string(name) + ":";
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto at = lower.find(key);
  if (at == std::string::npos) return std::nullopt;
  auto start = at + key.size();
  auto end = head.find("\r\n", start);
  std::string value = head.substr(start, end - start);
  value.erase(0, value.find_first_not_of(' '));
  return value;
}

}  // namespace

// The default fault function returns Kind::None for every request.
DownloadServer::DownloadServer(std::string file)
    : file_(std::move(file)),
      faults_([](std::size_t) { return Fault{}; }),
      raw_(std::make_unique<test_support::RawServer>(
          [this](test_support::RawConnection& c) { serve(c); })) {}

DownloadServer::~DownloadServer() {
  // Holds are released before the raw server is destroyed, so a HoldAfter transfer can finish and
  // its connection can be joined.
  release_holds();
  raw_.reset();
}

bool DownloadServer::wait_until_holding(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Returns false if the timeout passes with no transfer holding.
  return hold_changed_.wait_for(lock, timeout, [this] { return holding_; });
}

void DownloadServer::release_holds() {
  {
    std::lock_guard lock(mutex_);
    // released_ is never reset, so HoldAfter transfers that start later do not wait at all.
    released_ = true;
  }
  hold_changed_.notify_all();
}

void DownloadServer::set_faults(std::function<Fault(std::size_t)> faults) {
  std::lock_guard lock(mutex_);
  faults_ = std::move(faults);
}

std::vector<SeenRequest> DownloadServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void DownloadServer::serve(test_support::RawConnection& connection) {
  auto head = connection.read_request_head();
  if (!head) return;
  SeenRequest seen{*head, std::nullopt, header_value(*head, "User-Agent").value_or(""),
                   header_value(*head, "Accept-Encoding").value_or("")};
  if (auto range = header_value(*head, "Range"); range && range->starts_with("bytes=")) {
    // stoull reads the leading digits of "N-", so "bytes=100-" gives 100.
    seen.range_start = std::stoull(range->substr(6));
  }
  Fault fault;
  {
    std::lock_guard lock(mutex_);
    // The index is the count of requests recorded so far. It is read and the request appended
    // under one lock, so concurrent connections get distinct indices.
    fault = faults_(requests_.size());
    requests_.push_back(seen);
  }
  const std::uint64_t size = file_.size();
  if (fault.kind == Fault::Kind::Status) {
    std::string page = "<html>error " + std::to_string(fault.status) + "</html>";
    connection.send(
        test_support::http_head(page.size(), "Content-Type: text/html\r\nConnection: close\r\n",
                                "HTTP/1.1 " + std::to_string(fault.status) + " Failed"));
    connection.send(page);
    return;
  }
  std::uint64_t start = 0;
  std::string head_text;
  // IgnoreRange and EndlessBody answer a ranged request as if it were unranged: a 200 starting at
  // byte 0.
  bool ranged = seen.range_start && fault.kind != Fault::Kind::IgnoreRange &&
                fault.kind != Fault::Kind::EndlessBody;
  const std::string unsatisfiable = "HTTP/1.1 416 Range Not Satisfiable";
  if (fault.kind == Fault::Kind::UnsatisfiableBare) {
    connection.send(test_support::http_head(0, "Connection: close\r\n", unsatisfiable));
    return;
  }
  if (fault.kind == Fault::Kind::Unsatisfiable || (ranged && *seen.range_start >= size)) {
    std::uint64_t shown = fault.kind == Fault::Kind::Unsatisfiable ? fault.bytes : size;
    connection.send(test_support::http_head(
        0, "Content-Range: bytes */" + std::to_string(shown) + "\r\nConnection: close\r\n",
        unsatisfiable));
    return;
  }
  std::string common =
      "Accept-Ranges: bytes\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n";
  if (ranged) {
    start = *seen.range_start;
    // Asked for byte 10, WrongRangeStart announces "bytes 11-…", while the body still starts at
    // byte 10.
    std::uint64_t shown = fault.kind == Fault::Kind::WrongRangeStart ? start + 1 : start;
    common += "Content-Range: bytes " + std::to_string(shown) + "-" + std::to_string(size - 1) +
              "/" + std::to_string(size) + "\r\n";
  }
  // Content-Length defaults to the bytes remaining from start. Gzip replaces it with the
  // compressed size, and DeclaredLength overrides both with fault.bytes.
  std::uint64_t length = size - start;
  std::string gzipped;
  if (fault.kind == Fault::Kind::Gzip) {
    gzipped = gzip(std::string_view(file_).substr(start));
    length = gzipped.size();
    common += "Content-Encoding: gzip\r\n";
  }
  if (fault.kind == Fault::Kind::DeclaredLength) length = fault.bytes;
  // For these two faults the head is built by hand, so no Content-Length is sent and the body ends
  // only when the connection closes.
  if (fault.kind == Fault::Kind::NoContentLength || fault.kind == Fault::Kind::EndlessBody) {
    head_text = std::string(ranged ? "HTTP/1.1 206 Partial Content" : "HTTP/1.1 200 OK") + "\r\n" +
                common + "\r\n";
  } else {
    head_text = test_support::http_head(
        length, common, ranged ? "HTTP/1.1 206 Partial Content" : "HTTP/1.1 200 OK");
  }
  if (!connection.send(head_text)) return;
  if (fault.kind == Fault::Kind::Stall) {
    connection.stall();
    return;
  }
  std::uint64_t body = size - start;
  // DropAfter caps the body at fault.bytes. Nothing further is sent for it, so returning closes
  // the connection early.
  if (fault.kind == Fault::Kind::DropAfter) body = std::min(body, fault.bytes);
  std::string_view bytes = std::string_view(file_).substr(start, body);
  // For Gzip, the slice is replaced by the compressed bytes, which cover the file from start.
  if (fault.kind == Fault::Kind::Gzip) bytes = gzipped;
  constexpr std::size_t kSend = 1 << 16;
  auto send_all = [&](std::string_view part) {
    for (std::size_t at = 0; at < part.size(); at += kSend) {
      if (!connection.send(part.substr(at, kSend))) return false;
    }
    return true;
  };
  if (fault.kind == Fault::Kind::HoldAfter) {
    // HoldAfter sends up to fault.bytes, marks itself holding, wakes waiters, then blocks until
    // released_ is set. The remaining bytes are sent after that.
    std::size_t first = std::min<std::size_t>(bytes.size(), fault.bytes);
    if (!send_all(bytes.substr(0, first))) return;
    {
      std::unique_lock lock(mutex_);
      holding_ = true;
      hold_changed_.notify_all();
      hold_changed_.wait(lock, [this] { return released_; });
      holding_ = false;
    }
    bytes.remove_prefix(first);
  }
  if (fault.kind == Fault::Kind::Trickle) {
    // Sends one byte per call, followed by the pause, and stops at the first failed send or pause.
    for (char c : bytes) {
      if (!connection.send(std::string_view(&c, 1)) || !connection.pause(fault.pause)) return;
    }
    return;
  }
  if (!send_all(bytes)) return;
  // NoContentLength sends fault.bytes of junk after the real body. Without a length, the receiver
  // cannot tell the junk from the file.
  if (fault.kind == Fault::Kind::NoContentLength) connection.send(std::string(fault.bytes, 'J'));
  if (fault.kind == Fault::Kind::EndlessBody || fault.kind == Fault::Kind::DeclaredLength) {
    const std::string junk(kSend, 'J');
    // Blocks of junk go out until a send fails, which happens once the client has gone.
    while (connection.send(junk)) {
    }
  }
}

std::string gzip(std::string_view bytes) {
  z_stream stream{};
  // 16 + window bits: the gzip wrapper.
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

std::string encrypt_aes256_cbc(std::string_view plain, std::string_view key, std::string_view iv) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // PKCS#7 padding adds one to sixteen bytes, so plain.size() + 32 leaves room. For example, a
  // 20-byte plaintext comes out as 32 bytes, which is n + tail.
  std::string out(plain.size() + 32, '\0');
  int n = 0, tail = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

std::string encode_base64(std::string_view bytes) {
  // Base64 needs 4 characters per 3 bytes, rounded up, plus one for the NUL that EVP_EncodeBlock
  // writes. For example, 5 bytes need 8 + 1. The result is then cut to the returned count, which
  // excludes the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace resumable_downloader::testing
