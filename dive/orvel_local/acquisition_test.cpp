// The model acquisition against a local model-file store and a models API
// stand-in: passes, waits (a recording sleeper), the four usage events with
// their properties in order, the state, the files, the model lock (within the
// process and with a second engine process) and the download thread.

#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <set>
#include <sstream>
#include <thread>

#include "base/analytics-event/publish.h"
#include "base/corvane_http_api/config.h"
#include "base/mock_fs/file_system.h"
#include "base/platform/file_lock.h"
#include "base/test_support/captured_log.h"
#include "base/test_support/data_dir_fs.h"
#include "base/test_support/env_scope.h"
#include "base/test_support/net/certificates.h"
#include "base/test_support/net/local_server.h"
#include "base/test_support/run.h"
#include "base/test_support/temp_dir.h"
#include "dive/orvel_local/download_analytics.h"
#include "dive/orvel_local/download_test_support.h"
#include "dive/orvel_local/downloader.h"
#include "dive/orvel_local/downloader_v2.h"
#include "dive/orvel_local/model_decryption.h"
#include "dive/orvel_local/model_files.h"
#include "dive/orvel_local/model_lock.h"
#include "shared/http_requests/shared_client.h"
#include "shared/models_api/download_information.h"
#include "shared/models_api/model_metadata.h"
#include "shared/models_api/models_api_client.h"
#include "shared/resumable_downloader/testing/download_server.h"
#include "tools/model_writer/model_writer.h"

namespace orvel_local {
namespace {

using analytics_event::AnalyticsEvent;
using analytics_event::Json;
using resumable_downloader::testing::DownloadServer;
using resumable_downloader::testing::Fault;

using test_support::DataDirFs;
using testing::quick_client;
using testing::read_file;
using testing::TestModel;

// Every fixture shares this one model, so the hash in settings(), the bytes the store serves and
// the expected final file all come from the same source.
const TestModel& test_model() {
  return testing::acquired_model();
}

// Built on first use and kept for the life of the process, so the root written into the TLS
// settings and the server certificate of every LocalServer come from the same key material.
const test_support::TestPki& pki() {
  static const auto* instance = new test_support::TestPki;
  return *instance;
}

// The models service is trusted as the program trusts a private root: a
// "ca_certs" entry of the TLS settings (read at once), taken by the shared
// HTTPS client and every client built after it.
void write_ca_file(const std::filesystem::path& path) {
  // Only the root goes into the PEM file; servers are accepted through the chain to it.
  test_support::write_pem_file(path, {pki().root});
}

// Registered as a global environment, so its SetUp runs once before any test and every client
// built afterwards, including the shared HTTPS client, trusts the test root.
class TrustTestRoot : public ::testing::Environment {
 public:
  void SetUp() override {
    test_support::TempDir dir("acquisition-ca");
    write_ca_file(dir.path() / "ca.pem");
    // The TLS settings take "key=value" entries; "ca_certs" names the PEM file written just above.
    const std::vector<std::string> entries = {"ca_certs=" + (dir.path() / "ca.pem").string()};
    corvane_http_api::config::replace_tls_settings(
        corvane_http_api::config::set_tls_config(entries));
  }
};
// Registering from a namespace-scope initializer puts the environment in place before
// RUN_ALL_TESTS; googletest owns the object from then on.
const auto* const kTrust = ::testing::AddGlobalTestEnvironment(new TrustTestRoot);

// Property names in the event's own iteration order, so comparing against the k*Keys lists below
// checks order as well as membership.
std::vector<std::string> keys(const AnalyticsEvent& event) {
  std::vector<std::string> out;
  for (const auto& [key, value] : event.properties) out.push_back(key);
  return out;
}

// The keys of a start event, in the order they are published.
const std::vector<std::string> kStartKeys = {"attempt", "resumable_mode", "initial_model_size"};
// Five keys when the failure is reported with the state already NotStarted; a failure reported
// while still InProgress also carries "progress_state", as the eleven-pass case shows.
const std::vector<std::string> kFailedKeys = {"download_failure", "download_state", "attempt",
                                              "resumable_mode", "is_unified_model"};
// download_time_minutes holds whole minutes, so runs shorter than 60 seconds report 0.
const std::vector<std::string> kFinishedKeys = {"download_time_minutes", "model_hash", "attempt",
                                                "resumable_mode", "is_unified_model"};

// Members initialise in declaration order: the event subscription exists before the downloader, so
// every event the acquisition publishes is seen, and settings() reads test_model() directly, not
// the member, which makes it usable from the initialiser at the end.
class Acquisition : public ::testing::Test {
 protected:
  const TestModel& model = test_model();
  test_support::TempDir dir{"acquisition"};
  DataDirFs fs{dir.path() / "data"};
  std::unique_ptr<http_requests::HttpClient> client = quick_client();
  // Serves the encrypted model; faults set later on this server are chosen per request index,
  // counted from 0.
  DownloadServer server{model.encrypted};
  // Opened per fixture, so it holds only events published after this one was built;
  // download_events() drains it.
  async_world::BlockingSubscription<AnalyticsEvent> events =
      analytics_event::analytics_events_receiver();
  // Pauses the acquisition asked for, recorded instead of slept, so retry paths run without real
  // waiting.
  std::vector<std::chrono::seconds> waits;
  // Per call of the download-information source: fail it when true.
  std::function<bool(int call)> information_fails = [](int) { return false; };
  // Used both as the error text and inside the debug form Http("...").
  std::string information_failure = "service down";
  // Atomic because download_information can be called from threads the lock cases start.
  std::atomic<int> information_calls{0};
  // A state cell of its own, so no earlier case's Finished or InProgress state carries over.
  ModelDownloader downloader{settings(), std::make_shared<DownloadStateCell>()};

  DownloadSettings settings() const {
    DownloadSettings s;
    s.meta_data_base_url = "https://x.test";
    s.model.model_id = "model-1";
    s.model.upload_time = *date_time::DateTime::parse("2021-05-25T15:38:00+02:00");
    // This hash names the final file (<hash>.corvanemodel) and is what the content check compares
    // against; the mismatch case replaces it with "0badf00d".
    s.model.crc32_over_file_without_headers = test_model().metadata.model_hash;
    s.model.model_size = models_api::ModelSize::XSmall;
    s.model.source_type = "Team";
    return s;
  }

  models_api::DownloadInformation information() const {
    // The key comes first, then the IV, both Base64; a case below swaps only key_base64.
    return {server.url(),
            "aes-256-cbc",
            {resumable_downloader::testing::encode_base64(model.key),
             resumable_downloader::testing::encode_base64(model.iv)}};
  }

  AcquisitionEnvironment env() {
    AcquisitionEnvironment e;
    e.fs = &fs;
    e.client = client.get();
    // Returns at once after recording, so a pause costs nothing.
    e.sleep = [this](std::chrono::seconds s) { waits.push_back(s); };
    // Whatever hash is asked for, the answer is the test model's metadata under that hash.
    e.file_metadata = [this](models_api::ModelSize, const std::string& hash) {
      auto m = model.metadata;
      m.model_hash = hash;
      return m;
    };
    e.download_information = [this](std::string_view id)
        -> std::expected<models_api::DownloadInformation, DownloadInformationError> {
      EXPECT_EQ(id, "model-1");
      // Incremented before the check, so the first call is 1; information_fails(2) in the
      // encryption-details case hits the second request of pass 1.
      int call = ++information_calls;
      if (information_fails(call)) {
        // The error carries the plain text and a debug form; the debug form shows up in the logged
        // failure line.
        return std::unexpected(
            DownloadInformationError{information_failure, "Http(\"" + information_failure + "\")"});
      }
      return information();
    };
    return e;
  }

  // The models service's list (the test model as "model-1") and the model's
  // download information pointing at the model-file store.
  void serve_models(test_support::LocalServer& service) {
    const std::string hash = model.metadata.model_hash;
    // One Team-sourced entry with the test model's hash, upload time and XSmall size, matching
    // what settings() sets by hand.
    service.get("/api/models-unified", [hash](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"data":[{"modelId":"model-1","uploadTime":"2021-05-25T15:38:00+02:00",)"
                      R"("crc32OverFileWithoutHeaders":")" +
                          hash +
                          R"(","modelSize":"XSmall","ownedByTeamId":"team-7","sourceType":"Team",)"
                          R"("isProductionReady":true,"isManuallySelectable":true}]})",
                      "application/json");
    });
    service.get("/api/models-unified/model-1/download-information",
                [this](const httplib::Request&, httplib::Response& res) {
                  // Points the model-file URL at the fixture's DownloadServer, with the test
                  // model's key and IV.
                  res.set_content(R"({"modelFileDownloadUrl":")" + server.url() +
                                      R"(","encryptionAlgorithm":"aes-256-cbc",)"
                                      R"("encryptionDetails":{"keyBase64":")" +
                                      model.details().key_base64 + R"(","ivBase64":")" +
                                      model.details().iv_base64 + R"("}})",
                                  "application/json");
                });
    // Started only after both routes are registered.
    service.start();
  }

  std::unique_ptr<models_api::ModelsApi> models_api_client(const std::string& base_url) const {
    models_api::models_api_client::ModelsApiClientConfig config;
    config.base_url = base_url;
    // Uses the same data folder as the fixture's DataDirFs, so the client and the acquisition see
    // one models folder.
    config.data_dir = [data = dir.path() / "data"] {
      return std::expected<std::filesystem::path, mock_fs::FsError>(data);
    };
    auto api = models_api::models_api_client::ModelsApiClient::create(std::move(config));
    EXPECT_TRUE(api) << api.error().message;
    return std::move(*api);
  }

  std::filesystem::path models() const { return dir.path() / "data" / "models"; }
  // <hash>.corvanemodel is the finished, decrypted file.
  std::filesystem::path final_file() const {
    return models() / (model.metadata.model_hash + ".corvanemodel");
  }
  // The encrypted download in progress; the decrypted copy is derived from this path.
  std::filesystem::path partial_file() const {
    return models() / (model.metadata.model_hash + ".corvanemodel.partial");
  }

  // The download events published so far, in order.
  std::vector<AnalyticsEvent> download_events() {
    std::vector<AnalyticsEvent> out;
    for (;;) {
      // A 50 ms quiet period ends the drain, so it returns what has already been published without
      // waiting for later events.
      auto item = events.recv_timeout(std::chrono::milliseconds(50));
      // Either nothing arrived in time or the item holds no value; both end the drain.
      if (!item || !item->has_value()) return out;
      const auto& kind = item->value().kind;
      // Keeps the four usage events of a download and the download-information failure; any other
      // event kind is dropped.
      if (kind.starts_with("local-model-download") || kind == "failed-to-get-download-information")
        out.push_back(item->value());
    }
  }
};

TEST_F(Acquisition, ADownloadThatFailsTwiceThenSucceedsReportsEveryPassAndWaits) {
  // Pass 1: the probe fails. Pass 2: the transfer breaks after 1,000 bytes.
  // Pass 3: resumes from there and completes.
  server.set_faults([](std::size_t i) {
    // Each pass sends a probe and then a GET: request 0 is pass 1's probe; pass 2 sends its probe
    // as 1 and its GET as 2, which drops after 1,000 bytes.
    if (i == 0) return Fault{Fault::Kind::Status, 0, 503};
    if (i == 2) return Fault{Fault::Kind::DropAfter, 1000};
    return Fault{};
  });
  auto result = fetch_and_load_model(downloader, env());
  ASSERT_TRUE(result) << result.error().debug();

  // One 60-second pause after each of the two failed passes, none after the last.
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{std::chrono::seconds(60),
                                                      std::chrono::seconds(60)}));
  auto seen = download_events();
  // Start and failed for each failed pass, then start and finished; download information never
  // fails here, so no information event appears.
  ASSERT_EQ(seen.size(), 6u);
  std::vector<std::string> kinds;
  for (const auto& e : seen) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{
                       "local-model-download-start", "local-model-download-failed",
                       "local-model-download-start", "local-model-download-failed",
                       "local-model-download-start", "local-model-download-finished"}));
  for (int pass = 1; pass <= 3; ++pass) {
    // Start events sit at indices 0, 2 and 4.
    const auto& start = seen[2 * (pass - 1)];
    EXPECT_EQ(keys(start), kStartKeys);
    EXPECT_EQ(*start.properties.find("attempt"), pass);
    EXPECT_EQ(*start.properties.find("resumable_mode"), true);
  }
  // initial_model_size is what the partial file held when the pass began: 0, still 0 after the
  // failed probe, then 1,000 after the dropped transfer.
  EXPECT_EQ(*seen[0].properties.find("initial_model_size"), 0);
  EXPECT_EQ(*seen[2].properties.find("initial_model_size"), 0);
  EXPECT_EQ(*seen[4].properties.find("initial_model_size"), 1000);
  for (int failed : {1, 3}) {
    EXPECT_EQ(keys(seen[failed]), kFailedKeys);
    // A failed download has already put the state back to NotStarted.
    EXPECT_EQ(*seen[failed].properties.find("download_state"), "NotStarted");
    // Index 1 belongs to pass 1 and index 3 to pass 2.
    EXPECT_EQ(*seen[failed].properties.find("attempt"), failed == 1 ? 1 : 2);
    EXPECT_EQ(*seen[failed].properties.find("is_unified_model"), true);
    EXPECT_TRUE(seen[failed]
                    .properties.find("download_failure")
                    ->get<std::string>()
                    .starts_with("Download failed: "));
  }
  EXPECT_EQ(keys(seen[5]), kFinishedKeys);
  EXPECT_EQ(*seen[5].properties.find("download_time_minutes"), 0);
  EXPECT_EQ(*seen[5].properties.find("model_hash"), model.metadata.model_hash);
  EXPECT_EQ(*seen[5].properties.find("attempt"), 3);

  // The third pass asked for the rest only.
  auto requests = server.requests();
  // A Range from byte 1000 onward: the resumed GET does not fetch the first 1,000 bytes again.
  ASSERT_EQ(requests.back().range_start, std::optional<std::uint64_t>(1000));

  // The final file holds the plaintext, not the served ciphertext.
  EXPECT_EQ(read_file(final_file()), model.plain);
  EXPECT_FALSE(std::filesystem::exists(partial_file()));
  EXPECT_FALSE(std::filesystem::exists(partial_file().string() + ".descrypted"));
  auto state = downloader.state->snapshot();
  ASSERT_TRUE(std::holds_alternative<Finished>(state));
  const DownloadedModel& record = std::get<Finished>(state).model;
  // The state's record and the returned value are equal.
  EXPECT_EQ(record, *result);
  EXPECT_EQ(record.path, final_file().string());
  EXPECT_FALSE(record.is_private);
  // The source and upload time come from the model settings.
  EXPECT_EQ(record.private_model_source, std::optional<std::string>("Team"));
  EXPECT_EQ(record.private_model_upload_time->to_offset_string(), "2021-05-25T15:38:00+02:00");
  EXPECT_EQ(record.loaded_model->header().display_name,
            std::optional<std::string>("Acquired model"));
}

TEST_F(Acquisition, AModelListedByALocalModelsServiceIsDownloadedCheckedAndFoundInModels) {
  // The models service over HTTPS on 127.0.0.1, asked through the models API
  // client and the shared HTTPS client, both trusting the test root.
  test_support::LocalServer service(pki().server);
  serve_models(service);
  auto api = models_api_client(service.url());
  auto listing = api->get_models();
  ASSERT_EQ(listing.size(), 1u);
  const std::string hash = model.metadata.model_hash;
  // The model is taken from the service's listing, so the record is built from what the service
  // sent.
  downloader.settings.model = listing[0];

  std::mutex api_lock;
  auto e = env();
  // download_information now goes through the models API client, serialised by api_lock.
  e.download_information = models_api_source(*api, api_lock);
  // The shared client trusts the test root through the global environment.
  e.client = &http_requests::shared_client();
  auto result = fetch_and_load_model(downloader, e);
  ASSERT_TRUE(result) << result.error().debug();
  std::vector<std::string> asked;
  for (const auto& request : service.requests()) asked.push_back(request.target);
  // One listing, then the download information twice: once for the download URL and once for the
  // encryption details.
  EXPECT_EQ(asked, (std::vector<std::string>{"/api/models-unified",
                                             "/api/models-unified/model-1/download-information",
                                             "/api/models-unified/model-1/download-information"}));
  // The first pass succeeded, so no pause was asked for.
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(read_file(final_file()), model.plain);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(models())) {
    names.push_back(entry.path().filename().string());
  }
  // Only the finished file is left; the partial file and its decrypted copy are gone.
  EXPECT_EQ(names, std::vector<std::string>{hash + ".corvanemodel"});
  // One complete model file, so the value is just its hash.
  EXPECT_EQ(collect_model_hashes(fs), Json(hash));
  // Unlike the hand-built settings of the first case, the listed model yields a private record,
  // with its hash as the private id.
  EXPECT_TRUE(result->is_private);
  EXPECT_EQ(result->private_model_id, std::optional<std::string>(hash));
  // The Finished state serialises its fields in this fixed order.
  EXPECT_EQ(download_state_json(downloader.state->snapshot()).dump(),
            R"({"Finished":{"model_hash":")" + hash + R"(","path":")" + final_file().string() +
                R"(","is_private":true,"model_size":"XSmall","private_model_id":")" + hash +
                R"(","private_model_source":"Team","private_model_upload_time":)"
                R"("2021-05-25T15:38:00+02:00","display_name":"Acquired model"}})");
}

TEST_F(Acquisition, AValidFileOnDiskIsLoadedWithoutAnEventAndAFinishedStateIsKept) {
  // A correct plaintext file is placed before the first call.
  std::filesystem::create_directories(models());
  {
    std::ofstream out(final_file(), std::ios::binary);
    out << model.plain;
  }
  auto first = fetch_and_load_model(downloader, env());
  ASSERT_TRUE(first) << first.error().debug();
  // No event, no store request and no information call: the existing file is checked and used as
  // it is.
  EXPECT_TRUE(download_events().empty());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(information_calls, 0);

  // Finished: the stored record comes back without any file being read.
  std::filesystem::remove(final_file());
  // The state is Finished now, so the second call returns the stored record even with the file
  // removed.
  auto second = fetch_and_load_model(downloader, env());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->loaded_model, first->loaded_model);
}

TEST_F(Acquisition, AStateInProgressFailsAtOnceAndSendsNothing) {
  // A state that shows a download already running in this object.
  downloader.state->set(InProgress{Decrypting{}});
  auto result = fetch_and_load_model(downloader, env());
  ASSERT_FALSE(result);
  // The error is returned before anything is published or fetched, and the state is left as it
  // was.
  EXPECT_EQ(result.error().debug(),
            "Error(Msg(\"this is an invalid state since this object is not thread safe\"), State { "
            "next_error: None, backtrace: None })");
  EXPECT_TRUE(download_events().empty());
  EXPECT_EQ(downloader.state->snapshot(), DownloadState(InProgress{Decrypting{}}));
}

TEST_F(Acquisition, ElevenFailedPassesWaitNineTimesAndLeaveTheLastFailure) {
  // Every call fails, so no pass gets a download URL.
  information_fails = [](int) { return true; };
  auto result = fetch_and_load_model(downloader, env());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().debug(),
            "Error(Msg(\"service down\"), State { next_error: None, backtrace: None })");
  // Eleven failed passes, and the acquisition asks for nine pauses between them.
  EXPECT_EQ(waits.size(), 9u);
  // The final state is NotStarted, with the last failure kept in its debug form.
  EXPECT_EQ(
      downloader.state->snapshot(),
      DownloadState(NotStarted{
          "Some(Error(Msg(\"service down\"), State { next_error: None, backtrace: None }))"}));
  auto seen = download_events();
  // Three events per pass: start, the information failure and the download failure.
  ASSERT_EQ(seen.size(), 33u);
  for (int pass = 1; pass <= 11; ++pass) {
    // Index 3*(pass-1)+1 is the information failure and +2 the download failure; for pass 2 that
    // is 4 and 5.
    const auto& info = seen[3 * (pass - 1) + 1];
    EXPECT_EQ(info.kind, "failed-to-get-download-information");
    EXPECT_EQ(info.properties.to_json(),
              Json::parse(R"({"model_id":"model-1","fetched_for":"download_url",)"
                          R"("error_message":"service down"})"));
    const auto& failed = seen[3 * (pass - 1) + 2];
    // Reported while the pass is still in progress, so this failure carries progress_state
    // RetrievingMetadata, unlike the NotStarted failures of the first case.
    EXPECT_EQ(failed.properties.to_json(),
              Json::parse(R"({"download_failure":"service down","download_state":"InProgress",)"
                          R"("attempt":)" +
                          std::to_string(pass) +
                          R"(,"resumable_mode":true,"is_unified_model":true,)"
                          R"("progress_state":"RetrievingMetadata"})"));
  }
  // Without a download URL the store is never contacted.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Acquisition, AServersLongTextEntersTheFailureEventsCut) {
  // As a failed call's text may carry an address or a reply the service sent.
  information_fails = [](int) { return true; };
  // Twenty thousand characters, well beyond the cut.
  information_failure = std::string(20'000, 'x');
  ASSERT_FALSE(fetch_and_load_model(downloader, env()));
  // The first 256 characters, then a marker with the full length: 256 + 17 = 273 characters.
  const std::string cut = std::string(256, 'x') + "... (20000 bytes)";
  auto seen = download_events();
  ASSERT_EQ(seen.size(), 33u);
  // Both the information event and the failure event carry the cut text.
  EXPECT_EQ(*seen[1].properties.find("error_message"), cut);
  EXPECT_EQ(*seen[2].properties.find("download_failure"), cut);
}

TEST_F(Acquisition, WithoutEncryptionDetailsTheDownloadIsKeptAndNotFetchedAgain) {
  // The second request of pass 1 fails; pass 2 finds the partial file whole.
  information_fails = [](int call) { return call == 2; };
  test_support::CapturedLog log;
  auto result = fetch_and_load_model(downloader, env());
  ASSERT_TRUE(result) << result.error().debug();
  // Only pass 1 failed, so there was one pause.
  EXPECT_EQ(waits.size(), 1u);
  auto seen = download_events();
  // Start, information failure and failure for pass 1, then start and finished for pass 2.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[1].properties.to_json(),
            Json::parse(R"({"model_id":"model-1","fetched_for":"encryption_details",)"
                        R"("error_message":"service down"})"));
  // The pass failed while decrypting, after the whole encrypted file was on disk.
  EXPECT_EQ(*seen[2].properties.find("download_failure"),
            "no encryption details for private model");
  EXPECT_EQ(*seen[2].properties.find("progress_state"), "Decrypting");
  // Pass 2 began with the whole encrypted file already in the partial file.
  EXPECT_EQ(*seen[3].properties.find("initial_model_size"), model.encrypted.size());
  EXPECT_TRUE(log.has_line(
      "ERROR orvel_local::private_model::protocol Failure typeof fetch encryption_details "
      "details: Http(\"service down\")"));
  // Probe and GET of pass 1, then only the probe of pass 2.
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(Acquisition, ContentThatDoesNotMatchItsHashLeavesNoFileBehind) {
  // Any other hash: the check fails on every pass, and nothing is kept.
  downloader.settings.model.crc32_over_file_without_headers = "0badf00d";
  std::filesystem::create_directories(models());
  const auto other_final = models() / "0badf00d.corvanemodel";
  auto result = fetch_and_load_model(downloader, env());
  ASSERT_FALSE(result);
  // A hash mismatch is a CpuModel error.
  EXPECT_EQ(result.error().kind(), LocalErrorKind::CpuModel);
  // The same nine pauses as any run that fails on every pass.
  EXPECT_EQ(waits.size(), 9u);
  // Neither the final file nor the partial file nor its decrypted copy stays under the wrong hash.
  EXPECT_FALSE(std::filesystem::exists(other_final));
  EXPECT_FALSE(std::filesystem::exists(models() / "0badf00d.corvanemodel.partial"));
  EXPECT_FALSE(std::filesystem::exists(models() / "0badf00d.corvanemodel.partial.descrypted"));
}

TEST_F(Acquisition, AWrongKeyDeletesTheDownloadAndADiskFailureKeepsIt) {
  // A key that does not fit: padding fails, the bytes are fetched again.
  std::string other_key(32, '\x01');
  auto e = env();
  e.download_information = [&](std::string_view)
      -> std::expected<models_api::DownloadInformation, DownloadInformationError> {
    auto info = information();
    info.encryption_details.key_base64 = resumable_downloader::testing::encode_base64(other_key);
    return info;
  };
  auto result = fetch_and_load_model(downloader, e);
  ASSERT_FALSE(result);
  // The padding check fails, so the error is a decryption error.
  EXPECT_TRUE(result.error().text().starts_with("decryption error ")) << result.error().text();
  EXPECT_FALSE(std::filesystem::exists(partial_file()));
  // Every pass downloaded the whole file again (probe + GET each).
  EXPECT_EQ(server.requests().size(), 22u);

  // A key that is no Base64 says nothing against the bytes: they stay.
  auto fresh = ModelDownloader{settings(), std::make_shared<DownloadStateCell>()};
  e.download_information = [&](std::string_view)
      -> std::expected<models_api::DownloadInformation, DownloadInformationError> {
    auto info = information();
    info.encryption_details.key_base64 = "not base64!";
    return info;
  };
  ASSERT_FALSE(fetch_and_load_model(fresh, e));
  // The bytes are kept because the key could not even be decoded.
  EXPECT_EQ(read_file(partial_file()), model.encrypted);
  // One download, then only probes that find it complete.
  EXPECT_EQ(server.requests().size(), 22u + 2u + 10u);
}

// The largest the models folder grows, sampled while an acquisition runs.
class DiskWatch {
 public:
  // The thread starts in the member initialiser; thread_ is declared last, so folder_, stop_ and
  // peak_ are already built when it first reads them.
  explicit DiskWatch(std::filesystem::path folder)
      : folder_(std::move(folder)), thread_([this] {
          while (!stop_) {
            std::uint64_t total = 0;
            std::error_code ec;
            // The error_code forms keep files that vanish or get renamed mid-scan from throwing; a
            // failure to open or step ends that sample with what it has.
            for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end;
                 it.increment(ec)) {
              std::error_code size_ec;
              // Entries whose size cannot be read, such as folders, add nothing.
              auto size = std::filesystem::file_size(it->path(), size_ec);
              if (!size_ec) total += size;
            }
            // Only the watch thread writes peak_, so the load followed by the store loses no
            // update.
            peak_ = std::max(peak_.load(), total);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  // Sets the flag, joins, and returns the largest total seen, including any sample taken after the
  // flag was set but before the loop checked it.
  std::uint64_t stop() {
    stop_ = true;
    thread_.join();
    return peak_;
  }

 private:
  std::filesystem::path folder_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> peak_{0};
  std::thread thread_;
};

// Each fault of a model-file store against the whole pipeline: how the
// first pass ends and with what, the disk never holding more than the
// largest encrypted file and its decrypted copy, the next pass recovering
// where the store lets it, and another installed model never touched.
TEST_F(Acquisition, EachStoreFaultEndsItsPassAndTheNextOneRecovers) {
  // The bound for the largest encrypted file this metadata allows; the disk limit below is twice
  // it plus the other model.
  const std::uint64_t most = max_encrypted_length(model.metadata);
  // Valid ciphertext whose plaintext has 64 KiB of zeros after the model, so decryption succeeds
  // and only the content check can reject it.
  const std::string junk_tail = resumable_downloader::testing::encrypt_aes256_cbc(
      model.plain + std::string(64 * 1024, '\0'), model.key, model.iv);
  // A fault for each listed request index and none for the others.
  auto at = [](std::set<std::size_t> indices, Fault fault) {
    return [indices, fault](std::size_t i) { return indices.contains(i) ? fault : Fault{}; };
  };
  struct Case {
    const char* name;
    std::string served;
    std::function<Fault(std::size_t)> faults;
    std::string partial_before;
    int passes;                 // until the model is in place; 0: never
    std::string first_failure;  // part of the first pass's failure; empty: none
  };
  // Index 0 is a pass's probe and 1 its GET; passes counts the pass that first puts the model in
  // place.
  std::vector<Case> cases = {
      {"endless body without length", model.encrypted, at({0, 1}, {Fault::Kind::EndlessBody}), "",
       2, "the file ran past " + std::to_string(most) + " bytes"},
      {"probe declares 1 GiB", model.encrypted, at({0}, {Fault::Kind::DeclaredLength, 1ull << 30}),
       "", 2, "declared a file of 1073741824 bytes"},
      {"gzip-encoded body", model.encrypted, at({1}, {Fault::Kind::Gzip}), "", 2, "content coding"},
      {"trickle", model.encrypted, at({1}, testing::kTrickle), "", 2, testing::kTooSlow},
      {"complete partial file, probe without length", model.encrypted,
       at({0}, {Fault::Kind::NoContentLength}), model.encrypted, 1, ""},
      {"416 without bytes */N", model.encrypted, at({1}, {Fault::Kind::UnsatisfiableBare}),
       model.encrypted.substr(0, 3000), 1, ""},
      {"64 KiB after the last tensor", junk_tail, {}, "", 0, "bytes after the last tensor"},
  };
  auto patient = testing::patient_client();
  const auto other_model = models() / "0badf00d.corvanemodel";
  const std::string other_bytes(70000, 'o');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a models folder holding only the other model and, if given, a prepared
    // partial file.
    std::filesystem::remove_all(models());
    std::filesystem::create_directories(models());
    // Seventy thousand bytes under a different hash, which must come through every case unchanged.
    std::ofstream(other_model, std::ios::binary) << other_bytes;
    if (!c.partial_before.empty()) {
      std::ofstream(partial_file(), std::ios::binary) << c.partial_before;
    }
    DownloadServer store(c.served);
    // The junk-tail case gives no faults, so the store serves it plainly.
    if (c.faults) store.set_faults(c.faults);
    // A new state cell per case, so no case begins in another's Finished state.
    ModelDownloader fresh{settings(), std::make_shared<DownloadStateCell>()};
    auto e = env();
    // The patient client with the quick limits lets the trickle fault end the transfer as too
    // slow.
    e.client = patient.get();
    e.download_limits = testing::kQuickLimits;
    e.download_information = [&](std::string_view)
        -> std::expected<models_api::DownloadInformation, DownloadInformationError> {
      auto info = information();
      // Only the URL changes, to this case's store; key and IV stay those of the test model.
      info.model_file_download_url = store.url();
      return info;
    };
    // Pauses and events left from the previous case are cleared before this one runs.
    waits.clear();
    (void)download_events();
    // Sampling begins before the acquisition and stops right after it returns.
    DiskWatch watch(models());
    auto result = fetch_and_load_model(fresh, e);
    std::uint64_t peak = watch.stop();

    // The encrypted file and its decrypted copy at once, plus the untouched other model.
    EXPECT_LE(peak, 2 * most + other_bytes.size());
    EXPECT_EQ(read_file(other_model), other_bytes);
    auto failures = download_events();
    std::vector<std::string> texts;
    for (const auto& event : failures) {
      if (event.kind == "local-model-download-failed") {
        texts.push_back(event.properties.find("download_failure")->get<std::string>());
      }
    }
    if (c.passes == 0) {
      ASSERT_FALSE(result);
      // Never in place: every one of the kPasses passes published a failure.
      EXPECT_EQ(texts.size(), static_cast<std::size_t>(kPasses));
      EXPECT_FALSE(std::filesystem::exists(final_file()));
    } else {
      ASSERT_TRUE(result) << result.error().debug();
      // Success on pass n leaves n - 1 failure events; with 1 there are none.
      EXPECT_EQ(texts.size(), static_cast<std::size_t>(c.passes - 1));
      EXPECT_EQ(read_file(final_file()), model.plain);
    }
    if (!c.first_failure.empty()) {
      ASSERT_FALSE(texts.empty());
      EXPECT_NE(texts[0].find(c.first_failure), std::string::npos) << texts[0];
    }
    // Nothing is left over: content proven wrong is removed with its copy.
    EXPECT_FALSE(std::filesystem::exists(partial_file()));
    // decrypted_path() names the copy decryption writes beside the partial file.
    EXPECT_FALSE(std::filesystem::exists(decrypted_path(partial_file())));
  }
}

TEST(ModelsApiSource, AsksTheModelsApiUnderItsLockAndGivesBothErrorForms) {
  struct FakeApi : models_api::ModelsApi {
    std::vector<models_api::ModelMetadata> get_models() override { return {}; }
    std::expected<models_api::DownloadInformation, models_api::ModelsApiError>
    get_download_information(std::string_view id) override {
      // Only the id "known" succeeds; any other id returns an error with a message and a cause.
      if (id == "known") return models_api::DownloadInformation{"http://127.0.0.1/m", "x", {}};
      return std::unexpected(models_api::ModelsApiError{"request failed", "timed out"});
    }
    std::expected<void, models_api::ModelsApiError> update_access_token(
        const std::optional<std::string>&) override {
      return {};
    }
  } api;
  std::mutex lock;
  auto source = models_api_source(api, lock);
  // A success passes the download information through unchanged.
  EXPECT_EQ(source("known")->model_file_download_url, "http://127.0.0.1/m");
  auto failed = source("other");
  ASSERT_FALSE(failed);
  // The error text is the API message alone; the debug form names the message and the cause.
  EXPECT_EQ(failed.error().text, "request failed");
  EXPECT_EQ(failed.error().debug,
            "ModelsApiError { message: \"request failed\", cause: Some(\"timed out\") }");
  // The lock is free again after each call.
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

TEST(DownloadAnalytics, ModelHashesListOnlyCompleteModelFiles) {
  test_support::TempDir dir("hashes");
  DataDirFs fs(dir.path());
  // Null when no models folder exists, and an empty string when it exists but holds nothing.
  EXPECT_EQ(collect_model_hashes(fs), Json(nullptr));
  std::filesystem::create_directories(dir.path() / "models");
  EXPECT_EQ(collect_model_hashes(fs), Json(""));
  // Only the two whole files count: a .partial file and a bare ".corvanemodel" with no hash are
  // left out.
  for (const char* name : {"89ce67cd.corvanemodel", "b8373e4b.corvanemodel",
                           "ce94127b.corvanemodel.partial", ".corvanemodel"}) {
    std::ofstream(dir.path() / "models" / name) << "x";
  }
  // A folder with a model file's name is not listed.
  std::filesystem::create_directories(dir.path() / "models" / "aaaa0000.corvanemodel");
  auto value = collect_model_hashes(fs).get<std::string>();
  // Hashes are joined with ", " in no set order.
  EXPECT_TRUE(value == "89ce67cd, b8373e4b" || value == "b8373e4b, 89ce67cd") << value;
}

TEST(DownloadAnalytics, FinishedEventCountsWholeMinutes) {
  using std::chrono::seconds;
  // Whole minutes rounded down: 125 s gives 2, 59 s gives 0, 60 s gives 1.
  for (auto [elapsed, minutes] : {std::pair{seconds(125), 2}, {seconds(59), 0}, {seconds(60), 1}}) {
    auto event = download_finished_event(elapsed, 3, "89ce67cd");
    EXPECT_EQ(event.kind, "local-model-download-finished");
    EXPECT_EQ(event.properties.to_json(),
              Json::parse(R"({"download_time_minutes":)" + std::to_string(minutes) +
                          R"(,"model_hash":"89ce67cd","attempt":3,"resumable_mode":true,)"
                          R"("is_unified_model":true})"));
  }
}

TEST(DownloadAnalytics, ATimerLogsOnceAndAnAbsentOneNever) {
  test_support::CapturedLog log;
  // An empty Timer; logging its time writes nothing.
  Timer absent;
  log_step_time(absent);
  Timer timer = Clock::now();
  // The first call logs and empties the timer, so the second finds nothing to log.
  log_decrypting_time(timer);
  log_decrypting_time(timer);
  EXPECT_FALSE(timer.has_value());
  // Only one line mentions "took" at all, so the empty timer logged nothing.
  EXPECT_EQ(log.containing("took").size(), 1u);
  EXPECT_EQ(log.containing("decrypting took ").size(), 1u);
}

TEST(ModelLock, NamesAndFolder) {
  // "model.model." followed by the hash, at any length.
  EXPECT_EQ(model_lock_file_name("89ce67cd"), "model.model.89ce67cd");
  EXPECT_EQ(model_lock_file_name("0123456789abcdefghij"), "model.model.0123456789abcdefghij");
  test_support::TempDir dir("lock-folder");
  DataDirFs fs(dir.path() / "data");
  std::filesystem::create_directories(dir.path() / "run");
  test_support::EnvScope env;
  // Whatever the environment says: the data folder's own, beside the models
  // it guards, never the shared /tmp.
  const std::string run = (dir.path() / "run").string();
  const std::string gone = (dir.path() / "gone").string();
  // An existing folder, a missing one, unset (null), a relative path and an empty value all give
  // the same folder.
  for (const char* value :
       {run.c_str(), gone.c_str(), static_cast<const char*>(nullptr), "relative/run", ""}) {
    env.set("XDG_RUNTIME_DIR", value);
    auto folder = model_lock_folder(fs);
    ASSERT_TRUE(folder);
    // Always the data folder's tmp, created if needed.
    EXPECT_EQ(*folder, dir.path() / "data" / "tmp");
    EXPECT_TRUE(std::filesystem::is_directory(*folder));
  }
}

class ModelLockTest : public Acquisition {
 protected:
  test_support::EnvScope scope;
  void SetUp() override {
    // Points XDG_RUNTIME_DIR at a folder that exists, to show the lock ignores it.
    scope.set("XDG_RUNTIME_DIR", (dir.path() / "run").string());
    std::filesystem::create_directories(dir.path() / "run");
    // The process-wide downloader is reset to these settings, and the fixture's downloader is
    // taken from it.
    reset_downloader(settings());
    downloader = model_downloader();
  }
  std::filesystem::path lock_path() const {
    // The same path model_lock_folder and model_lock_file_name give: data/tmp/model.model.<hash>.
    return dir.path() / "data" / "tmp" / ("model.model." + model.metadata.model_hash);
  }
  std::optional<std::string> last_failure() const {
    // The failure text kept in a NotStarted state, and nullopt in any other state.
    auto value = current_download_state()->snapshot();
    auto* not_started = std::get_if<NotStarted>(&value);
    return not_started ? not_started->last_failure : std::nullopt;
  }
};

TEST_F(ModelLockTest, AWaiterOnTheLockUsesTheFileTheHolderLeftWithoutDownloading) {
  // Another holder of the model lock (another engine process, say).
  std::filesystem::create_directories(lock_path().parent_path());
  // Held from this thread through its own handle, as another process's lock would be.
  auto holder = platform::LockFile::open(lock_path());
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->lock_exclusive(true));

  test_support::CapturedLog log;
  std::atomic<bool> done{false};
  std::expected<DownloadedModel, Error> result = std::unexpected(Error::from_msg("not run"));
  std::thread waiter([&] {
    result = with_model_lock(env());
    done = true;
  });
  // The waiter has logged its attempt, so it is in with_model_lock before the file appears.
  ASSERT_TRUE(log.wait_for("Trying to lock: "));
  // While it waits, the holder finishes the model.
  std::filesystem::create_directories(models());
  // Written while the lock is still held, as a holder that finished its download would leave it.
  std::ofstream(final_file(), std::ios::binary) << model.plain;
  // The waiter is still blocked on the lock.
  EXPECT_FALSE(done);
  ASSERT_TRUE(holder->unlock());
  waiter.join();
  ASSERT_TRUE(result) << result.error().debug();
  // After taking the lock the waiter finds the file whole and fetches nothing.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(information_calls, 0);
  EXPECT_TRUE(log.has_line("TRACE locking Trying to lock: \"" + lock_path().string() + "\""));
  EXPECT_TRUE(log.has_line("TRACE locking Lock acquired, performing the inner action"));
  EXPECT_TRUE(log.has_line("TRACE locking Releasing lock: \"" + lock_path().string() + "\""));
  EXPECT_TRUE(std::holds_alternative<Finished>(current_download_state()->snapshot()));
}

TEST_F(ModelLockTest, ARuntimeFolderThatIsMissingDoesNotMatter) {
  // A runtime folder that does not exist; it is not created.
  scope.set("XDG_RUNTIME_DIR", (dir.path() / "gone").string());
  auto result = with_model_lock(env());
  ASSERT_TRUE(result) << result.error().debug();
  // The lock is made in the data folder, where it always is.
  EXPECT_TRUE(std::filesystem::exists(lock_path()));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "gone"));
  EXPECT_EQ(read_file(final_file()), model.plain);
}

// A lock that cannot be taken fails its pass like any other: the editor sees
// why, and the pipeline tries again after its pause.
TEST_F(ModelLockTest, ALockFileThatCannotBeMadeShowsInTheStateAndIsRetried) {
  // A file where the lock folder should be (a read-only folder stops only
  // other users than root; this stops everyone).
  std::filesystem::create_directories(dir.path() / "data");
  // A regular file where data/tmp should be, so making the folder fails with "Not a directory".
  std::ofstream(dir.path() / "data" / "tmp") << "in the way";
  auto e = env();
  std::vector<std::optional<std::string>> seen;
  // Records the failure the state shows during the pause, then removes the file so the next pass
  // can make the folder.
  e.sleep = [&](std::chrono::seconds s) {
    waits.push_back(s);
    seen.push_back(last_failure());
    std::filesystem::remove(dir.path() / "data" / "tmp");
  };
  auto result = with_model_lock(e);
  ASSERT_TRUE(result) << result.error().debug();
  // One failed pass and one pause of the standard length.
  EXPECT_EQ(waits, std::vector<std::chrono::seconds>{kPauseBetweenPasses});
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0]);
  EXPECT_EQ(*seen[0], "could not make the model lock folder \"" +
                          (dir.path() / "data" / "tmp").string() + "\": Not a directory");
  // The second pass downloads normally: probe and GET.
  EXPECT_TRUE(server.requests().size() == 2u);
  EXPECT_TRUE(std::holds_alternative<Finished>(current_download_state()->snapshot()));
}

// The lock is held for a pass, not across the pause after a failed one:
// another engine on the data folder can work meanwhile.
TEST_F(ModelLockTest, TheLockIsFreeDuringThePauseAfterAFailedPass) {
  // Request 1 is pass 1's GET, slowed until the quick limits end the transfer.
  server.set_faults([](std::size_t i) { return i == 1 ? testing::kTrickle : Fault{}; });
  auto patient = testing::patient_client();
  auto e = env();
  e.client = patient.get();
  e.download_limits = testing::kQuickLimits;
  std::vector<bool> free_in_pause;
  // Tries to take the lock from here during the pause and releases it again if that worked.
  e.sleep = [&](std::chrono::seconds s) {
    waits.push_back(s);
    auto other = platform::LockFile::open(lock_path());
    bool took = other && other->lock_exclusive(true).has_value();
    free_in_pause.push_back(took);
    if (took) (void)other->unlock();
  };
  auto result = with_model_lock(e);
  ASSERT_TRUE(result) << result.error().debug();
  // The one pause found the lock free.
  EXPECT_EQ(free_in_pause, std::vector<bool>{true});
  auto seen = download_events();
  ASSERT_GE(seen.size(), 2u);
  // The failure of pass 1 is the too-slow transfer.
  EXPECT_NE(seen[1].properties.find("download_failure")->get<std::string>().find(testing::kTooSlow),
            std::string::npos);
}

TEST_F(ModelLockTest, TwoCallersRunOneAfterTheOtherAndTheSecondFindsFinished) {
  // Both run on the process-wide downloader; the model lock lets them in one at a time.
  std::thread a([&] { EXPECT_TRUE(with_model_lock(env())); });
  std::thread b([&] { EXPECT_TRUE(with_model_lock(env())); });
  a.join();
  b.join();
  // One download only: probe and GET.
  EXPECT_EQ(server.requests().size(), 2u);
  // Start and finished of the one download only.
  EXPECT_EQ(download_events().size(), 2u);
}

TEST_F(ModelLockTest, ASecondDownloadThreadEndsAtOnceWhileOneRuns) {
  std::latch entered(1), release(1);
  auto e = env();
  auto inner = e.download_information;
  // Holds the first thread inside its pass until release counts down, so the second call meets a
  // download in progress.
  e.download_information = [&](std::string_view id) {
    entered.count_down();
    release.wait();
    return inner(id);
  };
  // Both run_download_thread calls use this environment.
  set_acquisition_environment(e);
  std::thread first(run_download_thread);
  entered.wait();
  EXPECT_TRUE(download_in_progress());
  // Ends at once because a download is running; the counts below show it fetched nothing.
  run_download_thread();  // returns at once
  EXPECT_TRUE(download_in_progress());
  release.count_down();
  first.join();
  // The flag clears only when the first thread's download ends.
  EXPECT_FALSE(download_in_progress());
  EXPECT_TRUE(std::holds_alternative<Finished>(current_download_state()->snapshot()));
  EXPECT_EQ(server.requests().size(), 2u);
  // An empty environment is put back so later cases start without this one.
  set_acquisition_environment({});
}

// Whether the kernel lists process `pid` as blocked on a whole-file lock: the
// "->" lines of /proc/locks are the waiters.
bool blocked_on_a_file_lock(int pid) {
  // Lines read like "2: -> FLOCK ADVISORY WRITE 1234 ..."; a holder's line has no "->", so its
  // second field is the kind and the check fails.
  std::ifstream in("/proc/locks");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string number, arrow, kind, mode, access, owner;
    fields >> number >> arrow >> kind >> mode >> access >> owner;
    // For that waiter line the fields give arrow "->", kind FLOCK and owner "1234".
    if (arrow == "->" && kind == "FLOCK" && owner == std::to_string(pid)) return true;
  }
  return false;
}

// Another engine process of the same user on the same data folder, one of
// the two started with a runtime folder in its environment and one without:
// both take the lock in the data folder.
class SecondProcess : public Acquisition, public ::testing::WithParamInterface<bool> {
 protected:
  test_support::EnvScope scope;
  std::filesystem::path lock_folder = dir.path() / "data" / "tmp";
  std::filesystem::path run_folder = dir.path() / "run";
  // A disabled engine cancels downloads: this process's is enabled here.
  Settings saved = current_local_settings();
  void SetUp() override {
    Settings enabled = saved;
    enabled.run.is_enabled = true;
    replace_local_settings(enabled);
    std::filesystem::create_directories(run_folder);
    // true: the runtime folder is set here and removed for the child; false: unset here and set
    // for the child.
    if (GetParam()) {
      scope.set("XDG_RUNTIME_DIR", run_folder.string());
    } else {
      scope.set("XDG_RUNTIME_DIR", std::nullopt);
    }
    // Resets the process-wide downloader, so this process starts a download of its own.
    reset_downloader(settings());
  }
  void TearDown() override { replace_local_settings(saved); }
};

TEST_P(SecondProcess, WaitsOnTheModelLockAndUsesTheFileWithoutDownloadingIt) {
  test_support::LocalServer service(pki().server);
  serve_models(service);
  // This process downloads, and its transfer stops after 1,000 bytes until
  // released, with the model lock held.
  server.set_faults([](std::size_t i) {
    // Request 1 is this process's GET; it stops after 1,000 bytes until release_holds.
    return i == 1 ? Fault{Fault::Kind::HoldAfter, 1000} : Fault{};
  });
  http_requests::ClientOptions options;
  // A ten-minute idle limit keeps the held body from timing out this side's transfer.
  options.timeouts.body_idle = std::chrono::minutes(10);
  auto patient = std::move(*http_requests::HttpClient::build(options));
  auto e = env();
  e.client = patient.get();
  std::expected<DownloadedModel, Error> mine = std::unexpected(Error::from_msg("not run"));
  // Runs the download under the model lock, so the lock is held while the transfer is paused.
  std::thread holder([&] { mine = with_model_lock(e); });
  struct Release {
    DownloadServer& server;
    std::thread& holder;
    // Releases and joins even when an assertion returns early, since destroying a joinable
    // std::thread calls std::terminate.
    ~Release() {
      server.release_holds();
      if (holder.joinable()) holder.join();
    }
  } release{server, holder};
  // Once the store holds the transfer, the lock is taken and the file exists.
  ASSERT_TRUE(server.wait_until_holding(std::chrono::minutes(2)));
  const auto lock = lock_folder / model_lock_file_name(model.metadata.model_hash);
  EXPECT_TRUE(std::filesystem::exists(lock));

  const auto ca_file = dir.path() / "ca.pem";
  write_ca_file(ca_file);
  platform::Command command;
  command.program = std::filesystem::path(CORVANE_BIN_DIR) / "model-acquirer";
  // The child gets the data folder, the models service, the CA file and the model id.
  command.args = {(dir.path() / "data").string(), service.url(), ca_file.string(), "model-1"};
  if (GetParam()) {
    command.env_removed = {"XDG_RUNTIME_DIR"};
  } else {
    command.env = {{"XDG_RUNTIME_DIR", run_folder.string()}};
  }
  test_support::RunningProgram other(std::move(command));
  ASSERT_EQ(other.start_error(), "");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // Waits until the kernel lists the child as a waiter on a file lock, checking it is still alive
  // and within two minutes.
  while (!blocked_on_a_file_lock(other.pid())) {
    ASSERT_TRUE(other.running()) << other.err();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << other.err();
    other.pump(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  }
  // The child, blocked, has not reached the store: only this process's probe and GET.
  EXPECT_EQ(server.requests().size(), 2u);

  server.release_holds();
  holder.join();
  ASSERT_TRUE(mine) << mine.error().debug();
  EXPECT_TRUE(std::holds_alternative<Finished>(current_download_state()->snapshot()));
  // After this process finishes and releases the lock, the child gets it, finds the file and
  // exits.
  auto status = other.wait(std::chrono::minutes(2));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, std::optional<int>(0)) << other.err();

  // Its probe and GET were all the store saw; the other process asked the
  // models service for the list only.
  EXPECT_EQ(server.requests().size(), 2u);
  std::vector<std::string> asked;
  for (const auto& request : service.requests()) asked.push_back(request.target);
  // The child asked for the listing and never for download information.
  EXPECT_EQ(asked, std::vector<std::string>{"/api/models-unified"});
  const std::string quoted_lock = "\"" + lock.string() + "\"";
  EXPECT_NE(other.err().find("TRACE locking Trying to lock: " + quoted_lock), std::string::npos)
      << other.err();
  EXPECT_NE(other.err().find("TRACE locking Lock acquired, performing the inner action"),
            std::string::npos);
  // The child prints its final state as JSON on standard output.
  auto state = nlohmann::ordered_json::parse(other.out());
  EXPECT_EQ(state["Finished"]["path"], final_file().string());
  EXPECT_EQ(state["Finished"]["model_hash"], model.metadata.model_hash);
  EXPECT_EQ(read_file(final_file()), model.plain);
  // Neither process put anything in the runtime folder.
  EXPECT_TRUE(std::filesystem::is_empty(run_folder));
}

INSTANTIATE_TEST_SUITE_P(RuntimeFolder, SecondProcess, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           // true means only this process named the runtime folder, false that
                           // only the child did.
                           return param_info.param ? "OnlyHereNamed" : "OnlyThereNamed";
                         });

}  // namespace
}  // namespace orvel_local
