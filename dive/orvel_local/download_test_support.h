#pragma once
// For the download's tests: a small encrypted model written by the test-model
// writer, a client with short time limits, and reading a file whole.

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/test_support/temp_dir.h"
#include "dive/orvel_local/downloader_utils.h"
#include "dive/orvel_local/model_decryption.h"
#include "shared/http_requests/client.h"
#include "shared/orvel_protocol/model_metadata.h"
#include "shared/resumable_downloader/testing/download_server.h"
#include "tools/model_writer/model_writer.h"

namespace orvel_local::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct TestModel {
  std::string plain;
  std::string encrypted;
  orvel_protocol::ModelMetadata metadata;
  std::string key;
  std::string iv;
  Aes256EncryptionDetails details() const {
    return {resumable_downloader::testing::encode_base64(key),
            resumable_downloader::testing::encode_base64(iv)};
  }
};

// A one-layer model with a header naming `display_name`, and its encrypted
// form under a key and IV made of `key_byte` and `iv_byte`.
inline TestModel make_test_model(std::uint64_t seed, std::string display_name, char key_byte,
                                 char iv_byte) {
  TestModel m;
  m.key = std::string(32, key_byte);
  m.iv = std::string(16, iv_byte);
  test_support::TempDir dir("model");
  model_writer::Architecture arch{1, 1, 32, 300, 64, 30};
  auto params = model_writer::tensor_list(arch);
  model_writer::HeaderChoice header{model_writer::HeaderForm::Current, std::nullopt,
                                    std::move(display_name)};
  auto written = model_writer::write_model_file(dir.path() / "m", params, seed, header);
  if (!written) throw std::runtime_error(written.error());
  m.plain = read_file(dir.path() / "m");
  m.metadata.arch = {arch.n_layers, arch.n_head};
  m.metadata.model_hash = written->hash;
  m.metadata.model_length = written->tensor_bytes;
  m.metadata.params = params;
  m.encrypted = resumable_downloader::testing::encrypt_aes256_cbc(m.plain, m.key, m.iv);
  return m;
}

// The model that the acquisition tests and their second process fetch.
inline const TestModel& acquired_model() {
  static const TestModel* model =
      new TestModel(make_test_model(11, "Acquired model", '\x21', '\x42'));
  return *model;
}

// A transfer that keeps going at loopback speed clears this even on a loaded
// machine under sanitizers; a store trickling ten bytes a second does not.
inline const DownloadLimits kQuickLimits{1024, std::chrono::seconds(3)};
inline const std::string kTooSlow = "fewer than 1024 body bytes within 3000 ms";
// What only the progress rule ends: a byte every 100 ms.
inline const resumable_downloader::testing::Fault kTrickle{
    resumable_downloader::testing::Fault::Kind::Trickle, 0, 0, std::chrono::milliseconds(100)};

// A client that waits long for each byte, so that only the progress rule
// ends a trickle.
inline std::unique_ptr<http_requests::HttpClient> patient_client() {
  http_requests::ClientOptions options;
  options.timeouts.body_idle = std::chrono::seconds(30);
  return std::move(*http_requests::HttpClient::build(options));
}

inline std::unique_ptr<http_requests::HttpClient> quick_client() {
  http_requests::ClientOptions options;
  options.timeouts.connect = std::chrono::seconds(5);
  options.timeouts.response_head = std::chrono::seconds(5);
  options.timeouts.body_idle = std::chrono::milliseconds(300);
  return std::move(*http_requests::HttpClient::build(options));
}

}  // namespace orvel_local::testing
