// Downloading, decrypting and checking an XSmall-sized model from a local
// model-file store, against only receiving the same bytes from it in the
// same run; and how much the peak resident memory grows meanwhile.

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/platform/files.h"
#include "bench/floors/floors.h"
#include "dive/orvel_local/downloader_utils.h"
#include "dive/orvel_local/model_decryption.h"
#include "shared/orvel_protocol/meta_data_loader.h"
#include "shared/resumable_downloader/testing/download_server.h"
#include "tools/model_writer/model_writer.h"

namespace {

namespace fs = std::filesystem;
namespace rt = resumable_downloader::testing;

// A "Vm...:" line of /proc/self/status in bytes: VmHWM is the peak resident
// set since the last reset, VmRSS the current one.
std::uint64_t status_bytes(std::string_view field) {
  // Scans the file line by line and returns 0 if the field is not found or the file cannot be
  // read.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The value is in kB: for "VmHWM:   51200 kB", stoull skips the spaces, stops at " kB" and
    // gives 52,428,800 bytes.
    if (line.starts_with(field)) return std::stoull(line.substr(field.size())) * 1024;
  }
  return 0;
}
std::uint64_t peak_rss() {
  return status_bytes("VmHWM:");
}
std::uint64_t current_rss() {
  return status_bytes("VmRSS:");
}
// Sets the peak back to the current resident set.
void reset_peak() {
  // Without this, the peak read after a run could still include memory from earlier runs or setup.
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Counts the response body bytes and keeps none of them.
class Discard final : public http_requests::StreamSink {
 public:
  http_requests::Flow on_head(const http_requests::ResponseHead&) override {
    return http_requests::Flow::Continue;
  }
  http_requests::Flow on_body(std::string_view piece) override {
    bytes += piece.size();
    return http_requests::Flow::Continue;
  }
  std::uint64_t bytes = 0;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

int main() {
  // The process id in the directory name keeps runs that happen at the same time apart.
  fs::path dir = fs::temp_directory_path() / ("bench_model_download_" + std::to_string(::getpid()));
  fs::create_directories(dir / "models");
  auto metadata = orvel_protocol::meta_data_loader::builtin_model_metadata(
      orvel_protocol::ModelSize::XSmall, "00000000");
  auto written = model_writer::write_model_file(
      dir / "plain", metadata.params, 1,
      {model_writer::HeaderForm::Current, std::vector<std::string>{"Go"}, "XS"});
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().c_str());
    return 1;
  }
  // The written file's hash names the partial file below and goes with the metadata into the
  // check.
  metadata.model_hash = written->hash;
  std::string key(32, 'k'), iv(16, 'v');
  orvel_local::Aes256EncryptionDetails details{rt::encode_base64(key), rt::encode_base64(iv)};
  // The server sends the AES-256-CBC encryption of the written model, and the plain file is then
  // removed.
  rt::DownloadServer server(rt::encrypt_aes256_cbc(read_file(dir / "plain"), key, iv));
  fs::remove(dir / "plain");

  http_requests::ClientOptions options;
  auto client = std::move(*http_requests::HttpClient::build(options));
  fs::path partial = dir / "models" / (metadata.model_hash + ".corvanemodel.partial");

  std::uint64_t received = 0;
  auto receive_only = [&] {
    Discard sink;
    auto head = client->stream(http_requests::Request::get(server.url()), sink);
    if (!head) std::abort();
    // Records the body size of the last response, which gives the megabytes in every printed rate.
    received = sink.bytes;
  };
  std::uint64_t growth = 0;
  // Starts high so that the first run sets the best total and its phases.
  double best_total = 1e9;
  std::array<double, 3> phases{};
  // The least a download that keeps every byte must do: receive, write, sync.
  fs::path copy = dir / "copy";
  auto receive_and_store = [&] {
    fs::remove(copy);
    auto file = platform::File::open(copy, platform::OpenMode::CreateTruncate);
    struct Store final : http_requests::StreamSink {
      platform::File& out;
      explicit Store(platform::File& f) : out(f) {}
      http_requests::Flow on_head(const http_requests::ResponseHead&) override {
        return http_requests::Flow::Continue;
      }
      http_requests::Flow on_body(std::string_view piece) override {
        if (!out.write_all(std::as_bytes(std::span(piece)))) std::abort();
        return http_requests::Flow::Continue;
      }
    } store(*file);
    if (!client->stream(http_requests::Request::get(server.url()), store)) std::abort();
    // Syncing before close makes the second floor include flushing the bytes to disk.
    if (!file->sync() || !file->close()) std::abort();
  };
  auto whole_path = [&] {
    // Each run starts without a partial file left by the previous run.
    fs::remove(partial);
    auto state = std::make_shared<orvel_local::DownloadStateCell>();
    // The resident size is taken before the peak is reset, so growth is the new peak minus this
    // value.
    std::uint64_t before = current_rss();
    reset_peak();
    auto t0 = std::chrono::steady_clock::now();
    if (!orvel_local::download_model_file(metadata, state, partial, server.url(), client.get())) {
      std::abort();
    }
    auto t1 = std::chrono::steady_clock::now();

    auto decrypted = orvel_local::decrypt_model_file(partial, details);
    auto t2 = std::chrono::steady_clock::now();
    if (!decrypted || !orvel_local::verify_model_file(*decrypted, metadata)) std::abort();
    auto t3 = std::chrono::steady_clock::now();
    double total = std::chrono::duration<double>(t3 - t0).count();
    // The phase times are kept only from the run with the smallest total.
    if (total < best_total) {
      best_total = total;
      phases = {std::chrono::duration<double>(t1 - t0).count(),
                std::chrono::duration<double>(t2 - t1).count(),
                std::chrono::duration<double>(t3 - t2).count()};
    }
    // Growth is the largest over all runs.
    growth = std::max(growth, peak_rss() - before);
    fs::remove(*decrypted);
  };

  // This first run is not timed.
  receive_only();  // warm the connection and the server
  double floor = bench_floors::best_of(3, receive_only);
  double stored = bench_floors::best_of(3, receive_and_store);
  fs::remove(copy);
  double path = bench_floors::best_of(3, whole_path);
  double mb = static_cast<double>(received) / 1e6;
  std::printf("threads: 1\n");
  std::printf("%-56s %8.1f ms %8.1f MB/s (%.1f MB)\n", "receive only (floor)", floor * 1e3,
              mb / floor, mb);
  // Ratios are times over the floor: a floor of 100 ms against 130 ms for the stored download
  // gives 1.30.
  std::printf("%-56s %8.1f ms %8.1f MB/s  ratio %.2f of the floor\n",
              "receive + write + fsync (second floor)", stored * 1e3, mb / stored, stored / floor);
  std::printf(
      "%-56s %8.1f ms %8.1f MB/s  ratio %.2f of the floor (goal <= 1.5), %.2f of the second\n",
      "download + decrypt + check", path * 1e3, mb / path, path / floor, path / stored);
  std::printf("  phases of the best run: download %.1f ms, decrypt %.1f ms, check %.1f ms\n",
              phases[0] * 1e3, phases[1] * 1e3, phases[2] * 1e3);
  std::printf("%-56s %8.1f MiB (goal < 64)\n", "peak resident growth during download+decrypt+check",
              static_cast<double>(growth) / (1024.0 * 1024.0));
  // Removes the models directory and any copy left behind.
  fs::remove_all(dir);
  return 0;
}
