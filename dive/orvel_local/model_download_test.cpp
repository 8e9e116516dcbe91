// The model download end to end against a local model-file store: an
// encrypted model written by the test-model writer, byte ranges, faults,
// interrupted transfers, decryption, the checksum and the final file.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <tuple>

#include "base/test_support/captured_log.h"
#include "base/test_support/temp_dir.h"
#include "dive/orvel_local/download_test_support.h"
#include "dive/orvel_local/downloader_utils.h"
#include "dive/orvel_local/model_decryption.h"
#include "dive/orvel_local/settings.h"
#include "shared/orvel_protocol/meta_data_loader.h"
#include "shared/resumable_downloader/testing/download_server.h"
#include "tools/model_writer/model_writer.h"

namespace orvel_local {
namespace {

using resumable_downloader::testing::DownloadServer;
using resumable_downloader::testing::Fault;
namespace rd = resumable_downloader::resumable_download;

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

using testing::quick_client;
using testing::read_file;
using testing::TestModel;

// A small model with a header, written once for all tests.
const TestModel& test_model() {
  static const TestModel* model =
      new TestModel(testing::make_test_model(7, "Test model", '\x5a', '\x17'));
  return *model;
}

// Samples crnt_bytes from another thread while a download runs.
class ProgressWatch {
 public:
  explicit ProgressWatch(std::shared_ptr<DownloadStateCell> cell)
      : cell_(std::move(cell)), thread_([this] {
          while (!stop_) {
            auto state = cell_->snapshot();
            if (auto* p = std::get_if<InProgress>(&state)) {
              if (auto* d = std::get_if<Downloading>(&p->state)) seen_.push_back(d->crnt_bytes);
            }
            std::this_thread::yield();
          }
        }) {}
  std::vector<std::uint64_t> stop() {
    stop_ = true;
    thread_.join();
    return seen_;
  }

 private:
  std::shared_ptr<DownloadStateCell> cell_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::uint64_t> seen_;
};

class ModelDownload : public ::testing::Test {
 protected:
  const TestModel& model = test_model();
  test_support::TempDir dir{"download"};
  std::filesystem::path partial = dir.path() / "models" / "00000000.corvanemodel.partial";
  std::shared_ptr<DownloadStateCell> state = std::make_shared<DownloadStateCell>();
  std::unique_ptr<http_requests::HttpClient> client = quick_client();
  DownloadServer server{model.encrypted};

  std::expected<void, Error> download() {
    return download_model_file(model.metadata, state, partial, server.url(), client.get());
  }
  std::optional<std::string> last_failure() {
    auto value = state->snapshot();
    auto* not_started = std::get_if<NotStarted>(&value);
    return not_started ? not_started->last_failure : std::nullopt;
  }
  // Decrypts, checks and installs; the final file's path.
  std::expected<std::filesystem::path, Error> finish(const orvel_protocol::ModelMetadata& metadata,
                                                     const Aes256EncryptionDetails& details) {
    auto decrypted = decrypt_model_file(partial, details);
    if (!decrypted) return std::unexpected(decrypted.error());
    if (auto checked = verify_model_file(*decrypted, metadata); !checked) {
      return std::unexpected(checked.error());
    }
    auto final_path = dir.path() / "models" / "00000000.corvanemodel";
    if (auto installed = install_model_file(*decrypted, final_path); !installed) {
      return std::unexpected(installed.error());
    }
    return final_path;
  }
};

TEST_F(ModelDownload, FreshDownloadDecryptsChecksAndInstallsTheModel) {
  test_support::CapturedLog log;
  ASSERT_TRUE(download()) << download().error().text();
  EXPECT_EQ(read_file(partial), model.encrypted);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.user_agent, "Corvane-Downloader");
    // The file as stored: lengths and ranges count its bytes.
    EXPECT_EQ(r.accept_encoding, "identity");
  }
  EXPECT_FALSE(requests[1].range_start);  // no partial file: no Range
  EXPECT_TRUE(
      log.has_line("INFO resumable_downloader::core Starting download in resumable mode..."));
  EXPECT_TRUE(
      log.has_line("INFO resumable_downloader::resumable_download Type: application/octet-stream"));
  EXPECT_TRUE(log.has_line("INFO orvel_local::downloader_utils Download completed for " +
                           model.metadata.model_hash + "."));
  auto value = state->snapshot();
  auto& counts = std::get<Downloading>(std::get<InProgress>(value).state);
  EXPECT_EQ(counts.crnt_bytes, model.encrypted.size());
  EXPECT_EQ(counts.total_bytes, model.metadata.model_length);

  auto installed = finish(model.metadata, model.details());
  ASSERT_TRUE(installed) << installed.error().debug();
  EXPECT_EQ(read_file(*installed), model.plain);
  EXPECT_FALSE(std::filesystem::exists(decrypted_path(partial)));
}

TEST_F(ModelDownload, InterruptedAnywhereResumesToTheSameFileWithGrowingProgress) {
  const std::uint64_t size = model.encrypted.size();
  const std::uint64_t header_end = size - model.metadata.model_length;  // inside the header region
  std::vector<std::uint64_t> offsets = {0,         1,         5,       header_end / 2,
                                        4095,      4096,      4097,    model.metadata.model_length,
                                        size - 16, size - 10, size - 1};
  for (std::uint64_t cut : offsets) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    std::filesystem::remove_all(dir.path() / "models");
    state = std::make_shared<DownloadStateCell>();
    DownloadServer flaky(model.encrypted);
    std::atomic<int> drops{0};
    flaky.set_faults([&](std::size_t index) {
      if (index == 1) return Fault{Fault::Kind::DropAfter, cut};
      return Fault{};
    });
    ProgressWatch watch(state);
    auto first = download_model_file(model.metadata, state, partial, flaky.url(), client.get());
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().text().starts_with("Download failed: "));
    EXPECT_EQ(read_file(partial).size(), cut);
    ASSERT_TRUE(last_failure());
    auto second = download_model_file(model.metadata, state, partial, flaky.url(), client.get());
    auto seen = watch.stop();
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(flaky.requests().back().range_start, cut);
    EXPECT_EQ(read_file(partial), model.encrypted);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    auto installed = finish(model.metadata, model.details());
    ASSERT_TRUE(installed) << installed.error().debug();
    EXPECT_EQ(read_file(*installed), model.plain);
  }
}

TEST_F(ModelDownload, CompletePartialFileNeedsNoSecondRequest) {
  std::filesystem::create_directories(partial.parent_path());
  write_file(partial, model.encrypted);
  test_support::CapturedLog log;
  ASSERT_TRUE(download());
  EXPECT_EQ(server.requests().size(), 1u);  // the probe only
  EXPECT_TRUE(
      log.has_line("INFO orvel_local::downloader_utils Model already completely downloaded. "
                   "Returning success..."));
}

// A partial file as long as model_length is not yet complete: the encrypted
// file also carries the header and the padding.
TEST_F(ModelDownload, PartialAsLongAsTheTensorSectionIsResumed) {
  std::filesystem::create_directories(partial.parent_path());
  write_file(partial, std::string_view(model.encrypted).substr(0, model.metadata.model_length));
  ASSERT_TRUE(download());
  EXPECT_EQ(read_file(partial), model.encrypted);
}

constexpr std::size_t kEveryRequest = SIZE_MAX;
// Far beyond what any case takes, even under a sanitizer on a busy machine.
constexpr std::chrono::seconds kCaseBound{60};

TEST_F(ModelDownload, EachFaultEndsAsItShould) {
  const std::uint64_t have = 5000;
  std::string prefix = model.encrypted.substr(0, have);
  const std::uint64_t most = max_encrypted_length(model.metadata);
  struct Case {
    const char* name;
    std::size_t at;  // request index that gets the fault
    Fault fault;
    bool succeeds;
    // What the file holds afterwards; when absent, a prefix of the file
    // that starts with what was there.
    std::optional<std::string> partial_after;
    std::string failure_part;  // part of last_failure
    // A client that waits long for each byte: only the progress rule ends it.
    bool patient = false;
  };
  const std::string junk_to_the_limit =
      model.encrypted + std::string(most - model.encrypted.size(), 'J');
  std::vector<Case> cases = {
      {"probe 404", 0, {Fault::Kind::Status, 0, 404}, false, prefix, "status 404"},
      {"probe 403", 0, {Fault::Kind::Status, 0, 403}, false, prefix, "status 403"},
      {"download 500", 1, {Fault::Kind::Status, 0, 500}, false, prefix, "status 500"},
      {"range ignored", 1, {Fault::Kind::IgnoreRange}, true, model.encrypted, ""},
      {"no content length", 1, {Fault::Kind::NoContentLength}, true, model.encrypted, ""},
      // Bytes past the whole file's length are never read into the file.
      {"no content length, more bytes",
       1,
       {Fault::Kind::NoContentLength, 5000},
       true,
       model.encrypted,
       ""},
      {"dropped",
       1,
       {Fault::Kind::DropAfter, 777},
       false,
       model.encrypted.substr(0, have + 777),
       "GET"},
      {"stall", 1, {Fault::Kind::Stall}, false, prefix, "GET"},
      {"wrong range start", 1, {Fault::Kind::WrongRangeStart}, false, prefix, "does not start"},
      // No length anywhere and no end: cut where no model file can reach.
      {"endless body without length",
       kEveryRequest,
       {Fault::Kind::EndlessBody},
       false,
       junk_to_the_limit,
       "the file ran past " + std::to_string(most) + " bytes"},
      // A length no model file can have is refused before a byte is written.
      {"probe declares 1 GiB",
       0,
       {Fault::Kind::DeclaredLength, 1ull << 30},
       false,
       prefix,
       "declared a file of 1073741824 bytes; the model file has at most " + std::to_string(most)},
      {"range reply declares 1 GiB",
       1,
       {Fault::Kind::DeclaredLength, 1ull << 30},
       false,
       prefix,
       "declared a file of " + std::to_string(have + (1ull << 30)) + " bytes"},
      {"gzip-encoded probe",
       0,
       {Fault::Kind::Gzip},
       false,
       prefix,
       "in the content coding \"gzip\"; only the file as stored is accepted"},
      {"gzip-encoded body",
       1,
       {Fault::Kind::Gzip},
       false,
       prefix,
       "in the content coding \"gzip\"; only the file as stored is accepted"},
      {"trickle", 1, testing::kTrickle, false, std::nullopt, testing::kTooSlow, true},
  };
  auto patient = testing::patient_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(partial.parent_path());
    write_file(partial, prefix);
    state = std::make_shared<DownloadStateCell>();
    auto faulty = std::make_unique<DownloadServer>(model.encrypted);
    faulty->set_faults([&](std::size_t index) {
      return index == c.at || c.at == kEveryRequest ? c.fault : Fault{};
    });
    // Every case ends within seconds by a rule of the download; one that
    // lacks its rule would wait on the store for as long as it trickles.
    auto running = std::async(std::launch::async, [&, url = faulty->url()] {
      return download_model_file(model.metadata, state, partial, url,
                                 c.patient ? patient.get() : client.get(), testing::kQuickLimits);
    });
    if (running.wait_for(kCaseBound) != std::future_status::ready) {
      ADD_FAILURE() << "the case \"" << c.name << "\" gave no verdict within " << kCaseBound.count()
                    << " s";
      // A stopped store ends any transfer it holds.
      faulty.reset();
      if (running.wait_for(kCaseBound) != std::future_status::ready) {
        std::fprintf(stderr, "the case \"%s\" still runs after its store stopped\n", c.name);
        std::abort();
      }
      continue;
    }
    auto result = running.get();
    EXPECT_EQ(result.has_value(), c.succeeds) << (result ? "" : result.error().text());
    auto after = read_file(partial);
    if (c.partial_after) {
      EXPECT_TRUE(after == *c.partial_after) << after.size() << " bytes";
    } else {
      EXPECT_TRUE(after.starts_with(prefix));
      EXPECT_TRUE(model.encrypted.starts_with(after));
    }
    EXPECT_LE(after.size(), most);
    if (!c.succeeds) {
      ASSERT_TRUE(last_failure());
      EXPECT_NE(last_failure()->find(c.failure_part), std::string::npos) << *last_failure();
      EXPECT_EQ(result.error().text(), "Download failed: " + *last_failure() + " ");
    }
    // Whatever the fault left, a sound store brings the whole file.
    auto again = download_model_file(model.metadata, state, partial, server.url(), client.get());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(read_file(partial), model.encrypted);
  }
}

// A 416 read as the Range standard means it, on the probe as on the ranged
// request: "bytes */N" equal to the file on disk is a complete download,
// and only then does the log say so; anything else starts over from byte 0,
// once in a call.
TEST_F(ModelDownload, ARangeNotSatisfiableEndsCompleteOrStartsOverOnce) {
  const std::string prefix = model.encrypted.substr(0, 5000);
  const std::uint64_t size = model.encrypted.size();
  struct Case {
    const char* name;
    std::optional<std::string> before;  // the partial file; absent: none
    std::function<Fault(std::size_t)> faults;
    bool succeeds;
    bool complete;                                     // the 416 showed the file on disk complete
    std::vector<std::optional<std::uint64_t>> ranges;  // of the requests after the probe
  };
  auto at = [](std::size_t index, Fault fault) {
    return [index, fault](std::size_t i) { return i == index ? fault : Fault{}; };
  };
  auto from = [](std::size_t index, Fault fault) {
    return [index, fault](std::size_t i) { return i >= index ? fault : Fault{}; };
  };
  const Fault bare{Fault::Kind::UnsatisfiableBare};
  const Fault of_prefix{Fault::Kind::Unsatisfiable, 5000};
  const Fault of_file{Fault::Kind::Unsatisfiable, size};
  const Fault probe_without_length{Fault::Kind::NoContentLength};
  std::vector<Case> cases = {
      {"probe: bytes */N of the file on disk", prefix, at(0, of_prefix), true, true, {}},
      {"probe: bytes */N of another length", prefix, at(0, of_file), true, false, {std::nullopt}},
      {"probe: no bytes */N", prefix, at(0, bare), true, false, {std::nullopt}},
      {"probe: no partial file, bytes */0",
       std::nullopt,
       at(0, {Fault::Kind::Unsatisfiable, 0}),
       true,
       false,
       {std::nullopt}},
      {"probe: 416 to the whole file as well", prefix, from(0, bare), false, false, {std::nullopt}},
      // The store's own 416 to a range at the file's end.
      {"ranged: complete, probe without length",
       model.encrypted,
       at(0, probe_without_length),
       true,
       true,
       {size}},
      {"ranged: bytes */N of the file on disk", prefix, at(1, of_prefix), true, true, {5000}},
      {"ranged: longer, probe without length",
       model.encrypted + "junk",
       at(0, probe_without_length),
       true,
       false,
       {size + 4, std::nullopt}},
      {"ranged: no bytes */N", prefix, at(1, bare), true, false, {5000, std::nullopt}},
      {"ranged: bytes */N of another length",
       prefix,
       at(1, of_file),
       true,
       false,
       {5000, std::nullopt}},
      {"ranged: 416 to the whole file as well",
       prefix,
       from(1, bare),
       false,
       false,
       {5000, std::nullopt}},
  };
  const std::string complete_line =
      "INFO resumable_downloader::resumable_download \nThe file is already fully retrieved; "
      "nothing to do.\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(partial.parent_path());
    if (c.before) {
      std::filesystem::create_directories(partial.parent_path());
      write_file(partial, *c.before);
    }
    state = std::make_shared<DownloadStateCell>();
    DownloadServer store(model.encrypted);
    store.set_faults(c.faults);
    test_support::CapturedLog log;
    auto result = download_model_file(model.metadata, state, partial, store.url(), client.get());
    ASSERT_EQ(result.has_value(), c.succeeds) << (result ? "" : result.error().text());
    auto requests = store.requests();
    std::vector<std::optional<std::uint64_t>> ranges;
    for (std::size_t i = 1; i < requests.size(); ++i) ranges.push_back(requests[i].range_start);
    EXPECT_EQ(ranges, c.ranges);
    EXPECT_EQ(log.has_line(complete_line), c.complete);
    // The store's word ends the call as a completed download; the other line
    // is for a file whose length the probe showed whole.
    const std::string completed_line =
        "INFO orvel_local::downloader_utils Download completed for " + model.metadata.model_hash +
        ".";
    EXPECT_EQ(log.has_line(completed_line), c.succeeds);
    EXPECT_FALSE(
        log.has_line("INFO orvel_local::downloader_utils Model already completely "
                     "downloaded. Returning success..."));
    // The handlers hear of the one reply that brings the file.
    if (c.succeeds && !c.complete) {
      EXPECT_EQ(log.containing("Saving to: ").size(), 1u);
    }
    if (c.complete) {
      // The store's word is taken; decryption and the checksum judge the file.
      EXPECT_EQ(read_file(partial), *c.before);
      const auto lines = log.lines();
      EXPECT_LT(std::ranges::find(lines, complete_line), std::ranges::find(lines, completed_line));
    } else if (c.succeeds) {
      EXPECT_EQ(read_file(partial), model.encrypted);
    } else {
      EXPECT_EQ(last_failure(), "the server answered the download request with status 416");
      // Nothing on disk is kept that could fail the next call the same way.
      EXPECT_EQ(read_file(partial), "");
      store.set_faults([](std::size_t) { return Fault{}; });
      ASSERT_TRUE(download_model_file(model.metadata, state, partial, store.url(), client.get()));
      EXPECT_EQ(read_file(partial), model.encrypted);
    }
  }
}

// Worked out by hand. The plain file is the size's tensor bytes, the
// header's two 10-byte fields and the longest header text the reader takes
// (16 MiB = 16,777,216 bytes): tensor bytes + 16,777,236. The built-in
// tensor bytes are multiples of 16, so that is 4 past a whole block and
// PKCS#7 adds 12 bytes:
//   XSmall 166,596,096 + 16,777,236 = 183,373,332, + 12 = 183,373,344
//   Small  252,756,480 + 16,777,236 = 269,533,716, + 12 = 269,533,728
//   Medium 717,764,608 + 16,777,236 = 734,541,844, + 12 = 734,541,856
// A plain length already whole in blocks gets a whole block of padding:
// 12 tensor bytes give 16,777,248 = 1,048,578 x 16, + 16 = 16,777,264.
TEST(MaxEncryptedLength, CoversTheLongestHeaderAndAWholePaddingBlock) {
  using orvel_protocol::ModelSize;
  const std::tuple<ModelSize, std::uint64_t, std::uint64_t> sizes[] = {
      {ModelSize::XSmall, 166'596'096, 183'373'344},
      {ModelSize::Small, 252'756'480, 269'533'728},
      {ModelSize::Medium, 717'764'608, 734'541'856},
  };
  for (const auto& [size, tensor_bytes, most] : sizes) {
    SCOPED_TRACE(tensor_bytes);
    auto metadata = orvel_protocol::meta_data_loader::builtin_model_metadata(size, "00000000");
    ASSERT_EQ(metadata.model_length, tensor_bytes);
    EXPECT_EQ(max_encrypted_length(metadata), most);
  }
  orvel_protocol::ModelMetadata whole_blocks;
  whole_blocks.model_length = 12;
  EXPECT_EQ(max_encrypted_length(whole_blocks), 16'777'264u);
}

TEST_F(ModelDownload, PartialLongerThanTheServersFileStartsOver) {
  std::filesystem::create_directories(partial.parent_path());
  write_file(partial, model.encrypted + "junk");
  ASSERT_TRUE(download());
  EXPECT_EQ(read_file(partial), model.encrypted);
}

TEST_F(ModelDownload, AddressesOtherThanHttpAreRefusedBeforeAnyRequest) {
  for (std::string address :
       {"file:///etc/passwd", "ftp://127.0.0.1/model", "not a url", "/model"}) {
    SCOPED_TRACE(address);
    auto result = download_model_file(model.metadata, state, partial, address, client.get());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().text().starts_with("failed to initiate HTTPDownload Object: "));
    EXPECT_FALSE(std::filesystem::exists(partial));
    EXPECT_EQ(state->snapshot(), DownloadState(NotStarted{}));
  }
}

// Fails the chosen step of the partial file's writer.
class FailingOutput final : public rd::OutputFile {
 public:
  FailingOutput(std::unique_ptr<rd::OutputFile> inner, int fail_write, bool fail_sync)
      : inner_(std::move(inner)), fail_write_(fail_write), fail_sync_(fail_sync) {}
  std::expected<void, std::string> write(std::span<const char> bytes) override {
    if (++writes_ == fail_write_) return std::unexpected("No space left on device (os error 28)");
    return inner_->write(bytes);
  }
  std::expected<void, std::string> truncate() override { return inner_->truncate(); }
  std::expected<void, std::string> sync_and_close() override {
    auto inner = inner_->sync_and_close();
    if (fail_sync_) return std::unexpected("No space left on device (os error 28)");
    return inner;
  }

 private:
  std::unique_ptr<rd::OutputFile> inner_;
  int fail_write_;
  bool fail_sync_;
  int writes_ = 0;
};

TEST_F(ModelDownload, DiskFailuresFailTheDownloadAndKeepWhatWasWritten) {
  for (auto [fail_write, fail_sync] : {std::pair{2, false}, std::pair{0, true}}) {
    SCOPED_TRACE(fail_write);
    std::filesystem::remove_all(dir.path() / "models");
    state = std::make_shared<DownloadStateCell>();
    test_support::CapturedLog log;
    auto result = download_model_file(
        model.metadata, state, partial, server.url(), client.get(),
        [&](const std::filesystem::path& path)
            -> std::expected<std::unique_ptr<rd::OutputFile>, std::string> {
          auto inner = rd::open_output_file(path);
          if (!inner) return std::unexpected(inner.error());
          return std::make_unique<FailingOutput>(std::move(*inner), fail_write, fail_sync);
        });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "Download failed: No space left on device (os error 28) ");
    EXPECT_EQ(last_failure(), "No space left on device (os error 28)");
    EXPECT_TRUE(log.containing("Download completed").empty());
    EXPECT_TRUE(std::filesystem::exists(partial));
  }
}

TEST_F(ModelDownload, DisablingTheEngineCancelsAfterThePieceInProgress) {
  Settings settings = current_local_settings();
  settings.run.is_enabled = false;
  replace_local_settings(settings);
  auto result = download();
  settings.run.is_enabled = true;
  replace_local_settings(settings);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Download failed: Download canceled by user. ");
  EXPECT_EQ(last_failure(), "Download canceled by user.");
  EXPECT_GT(read_file(partial).size(), 0u);
}

TEST_F(ModelDownload, WrongKeyOrWrongChecksumIsRefusedAndNothingIsInstalled) {
  ASSERT_TRUE(download());
  TestModel wrong = model;
  wrong.key[0] ^= 1;
  auto bad_key = finish(model.metadata, wrong.details());
  ASSERT_FALSE(bad_key);
  EXPECT_TRUE(proves_content_wrong(bad_key.error())) << bad_key.error().debug();

  auto metadata = model.metadata;
  metadata.model_hash = metadata.model_hash == "00000000" ? "00000001" : "00000000";
  auto bad_sum = finish(metadata, model.details());
  ASSERT_FALSE(bad_sum);
  EXPECT_EQ(bad_sum.error().kind(), LocalErrorKind::CpuModel);
  EXPECT_EQ(bad_sum.error().text(), "WrongChecksum");
  EXPECT_TRUE(proves_content_wrong(bad_sum.error()));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "models" / "00000000.corvanemodel"));
}

TEST_F(ModelDownload, ShortOrPaddedPlainFiles) {
  std::filesystem::create_directories(partial.parent_path());
  auto plain = dir.path() / "plain";
  // Extra bytes after the last tensor are outside the checksum, but a file
  // that carries them is not the model.
  for (std::string tail : {std::string("t"), std::string(70000, '\0')}) {
    write_file(plain, model.plain + tail);
    auto padded = verify_model_file(plain, model.metadata);
    ASSERT_FALSE(padded);
    EXPECT_EQ(padded.error().text(), "bytes after the last tensor");
    EXPECT_TRUE(proves_content_wrong(padded.error()));
  }
  write_file(plain, model.plain);
  EXPECT_TRUE(verify_model_file(plain, model.metadata));
  write_file(plain, std::string_view(model.plain).substr(0, model.plain.size() - 1));
  auto short_file = verify_model_file(plain, model.metadata);
  ASSERT_FALSE(short_file);
  EXPECT_EQ(short_file.error().text(), "failed to fill whole buffer");
  EXPECT_TRUE(proves_content_wrong(short_file.error()));
  auto missing = verify_model_file(dir.path() / "absent", model.metadata);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(proves_content_wrong(missing.error()));
}

TEST_F(ModelDownload, DecryptionThatCannotWriteKeepsTheDownloadedFile) {
  ASSERT_TRUE(download());
  // A folder where the decrypted file should go: its creation fails.
  std::filesystem::create_directories(decrypted_path(partial));
  auto result = decrypt_model_file(partial, model.details());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), LocalErrorKind::Io);
  EXPECT_FALSE(proves_content_wrong(result.error()));
  EXPECT_EQ(read_file(partial), model.encrypted);
}

}  // namespace
}  // namespace orvel_local
