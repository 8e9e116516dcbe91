// The download routes over real TCP: every download state's reply byte for
// byte, the download thread started by DownloadLocalModel, and the model data.

#include "dive/orvel_endpoints/local/handlers/download_routes.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/test_support/captured_log.h"
#include "base/test_support/data_dir_fs.h"
#include "base/test_support/temp_dir.h"
#include "dive/orvel_endpoints/local/bridge.h"
#include "dive/orvel_endpoints/local/test_support.h"
#include "dive/orvel_local/downloader.h"
#include "dive/orvel_local/downloader_v2.h"
#include "dive/orvel_local/model_lock.h"
#include "dive/orvel_local/tune_result.h"

namespace orvel_endpoints::local::handlers {
namespace {

using namespace orvel_local;
using testing::LineClient;
using testing::TestServer;
using testing::wait_until;

using test_support::DataDirFs;

// A small model with a fixed id and checksum; the checksum text is the same as the model hash that
// the model-data replies expect.
DownloadSettings model_settings() {
  DownloadSettings s;
  s.meta_data_base_url = "https://x.test";
  s.model.model_id = "m";
  s.model.upload_time = *date_time::DateTime::parse("2021-05-25T15:38:00Z");
  s.model.crc32_over_file_without_headers = "89ce67cd";
  s.model.model_size = models_api::ModelSize::Small;
  return s;
}

// The exact line the server writes: keys in the order version, kind, status, body, then a newline,
// with body spliced raw as JSON.
std::string reply(std::string_view kind, std::string_view status, std::string_view body,
                  std::string_view version = "1") {
  return R"({"version":)" + std::string(version) + R"(,"kind":")" + std::string(kind) +
         R"(","status":")" + std::string(status) + R"(","body":)" + std::string(body) + "}\n";
}

// The body is spliced raw, so "null" or "{}" goes in as JSON; the reply line is returned as text.
std::string ask(LineClient& client, std::string_view kind, std::string_view body = "null",
                std::string_view version = "1") {
  return client.ask(R"({"version":)" + std::string(version) + R"(,"kind":")" + std::string(kind) +
                    R"(","body":)" + std::string(body) + "}");
}

// Fields are built in declaration order, so the client connects to a server that already exists,
// and the server sees a data folder inside a fresh temp directory.
class DownloadRoutes : public ::testing::Test {
 protected:
  test_support::TempDir dir{"routes"};
  DataDirFs fs{dir.path() / "data"};
  TestServer server;
  LineClient client{server.port()};

  void SetUp() override {
    // Gives each test the same downloader settings, whatever an earlier test left.
    reset_downloader(model_settings());
    // A download started here fails at once on every pass, without pauses.
    AcquisitionEnvironment env;
    env.fs = &fs;
    env.sleep = [](std::chrono::seconds) {};
    env.download_information = [](std::string_view)
        -> std::expected<models_api::DownloadInformation, DownloadInformationError> {
      return std::unexpected(DownloadInformationError{"down", "Msg(\"down\")"});
    };
    set_acquisition_environment(env);
    // Clears any tuning left by an earlier test, so model data starts with null beams and
    // context_length.
    tune_result_slot().set(std::nullopt);
  }
  // Replaces the environment, whose fs points at this fixture's folder, before the fixture is
  // destroyed.
  void TearDown() override { set_acquisition_environment({}); }
};

TEST_F(DownloadRoutes, TheStateRouteAnswersEveryStateByteForByte) {
  using Utc = UtcTime;
  // A UTC time from whole seconds plus nanoseconds, e.g. at(1622000000, 5000) is
  // 2021-05-26T03:33:20.000005Z.
  auto at = [](std::int64_t seconds, std::int64_t nanos) {
    return Utc(std::chrono::seconds(seconds)) + std::chrono::nanoseconds(nanos);
  };
  auto header = model_file_protocol::ModelHeader{std::nullopt, "Small model"};
  auto loaded = std::make_shared<const model_file_protocol::LoadedModelFile>(
      header, std::unordered_map<std::string, std::shared_ptr<const model_file_protocol::Tensor>>{},
      nullptr);
  DownloadedModel full;
  full.metadata.model_hash = "89ce67cd";
  full.path = "/data/models/89ce67cd.corvanemodel";
  full.is_private = true;
  full.model_size = models_api::ModelSize::Medium;
  full.private_model_id = "89ce67cd";
  full.private_model_source = "Team";
  // The time keeps its milliseconds and its -03:30 offset through to the reply.
  full.private_model_upload_time = *date_time::DateTime::parse("2021-05-25T15:38:00.250-03:30");
  // display_name comes from the loaded file's header, "Small model", not from model_size, which
  // says Medium.
  full.loaded_model = loaded;
  DownloadedModel bare;
  bare.metadata.model_hash = "89ce67cd";
  // With no loaded model, display_name is null, is_private is false and model_size is written as
  // XSmall.
  bare.path = "/m";

  struct Case {
    DownloadState state;
    std::string body;
  };
  const std::vector<Case> cases = {
      {NotStarted{}, R"({"NotStarted":{"last_failure":null}})"},
      {NotStarted{"Some(Error(Msg(\"x \\\"y\\\"\")))"},
       R"j({"NotStarted":{"last_failure":"Some(Error(Msg(\"x \\\"y\\\"\")))"}})j"},
      {InProgress{RetrievingMetadata{}}, R"({"InProgress":{"kind":"RetrievingMetadata"}})"},
      {InProgress{Decrypting{}}, R"({"InProgress":{"kind":"Decrypting"}})"},
      {InProgress{VerifyingChecksum{}}, R"({"InProgress":{"kind":"VerifyingChecksum"}})"},
      {InProgress{Downloading{"89ce67cd", at(1622000000, 0), 10, 20}},
       R"({"InProgress":{"kind":"Downloading","download_started":"2021-05-26T03:33:20Z","crnt_bytes":10,"total_bytes":20,"model_hash":"89ce67cd"}})"},
      {InProgress{Downloading{"89ce67cd", at(1622000000, 5000), 0, 0}},
       R"({"InProgress":{"kind":"Downloading","download_started":"2021-05-26T03:33:20.000005Z","crnt_bytes":0,"total_bytes":0,"model_hash":"89ce67cd"}})"},
      {InProgress{Downloading{"89ce67cd", std::nullopt, UINT64_MAX, UINT64_MAX}},
       R"({"InProgress":{"kind":"Downloading","download_started":null,"crnt_bytes":18446744073709551615,"total_bytes":18446744073709551615,"model_hash":"89ce67cd"}})"},
      {Finished{full},
       R"({"Finished":{"model_hash":"89ce67cd","path":"/data/models/89ce67cd.corvanemodel","is_private":true,"model_size":"Medium","private_model_id":"89ce67cd","private_model_source":"Team","private_model_upload_time":"2021-05-25T15:38:00.250-03:30","display_name":"Small model"}})"},
      {Finished{bare},
       R"({"Finished":{"model_hash":"89ce67cd","path":"/m","is_private":false,"model_size":"XSmall","private_model_id":null,"private_model_source":null,"private_model_upload_time":null,"display_name":null}})"},
  };
  // The state is process-wide, so setting it here is what the route snapshots on the next request.
  for (const auto& c : cases) {
    current_download_state()->set(c.state);
    EXPECT_EQ(ask(client, "LocalModelDownloadState"),
              reply("LocalModelDownloadState", "Success", c.body));
  }
}

TEST_F(DownloadRoutes, BodiesOtherThanNullAndVersionZeroAreRefused) {
  for (const char* kind :
       {"LocalModelDownloadState", "DownloadLocalModel", "LocalModelRelatedData"}) {
    for (const char* body : {"{}", "[]", "0", "\"\""}) {
      // Every non-null body is refused with BadRequestBody and a null body, for all three routes.
      EXPECT_EQ(ask(client, kind, body), reply(kind, "BadRequestBody", "null")) << kind << body;
    }
    // The reply echoes the refused version 0 and names the route in its message.
    EXPECT_EQ(ask(client, kind, "null", "0"),
              reply(kind, "UnknownVersion",
                    std::string(R"({"message":"No version 0 for route `)") + kind + "`\"}", "0"));
    // Only the first 24 characters, up to ,"k, are compared, since bodies differ by route; they
    // show that 4294967295, the largest 32-bit version, is accepted and echoed.
    EXPECT_EQ(ask(client, kind, "null", "4294967295").substr(0, 24),
              reply(kind, "Success", "null", "4294967295").substr(0, 24));
  }
  // The accepted DownloadLocalModel requests started download threads; waiting for them to end
  // keeps them out of the next test.
  EXPECT_TRUE(wait_until([] { return !download_in_progress(); }));
}

TEST_F(DownloadRoutes, DownloadStartsOneThreadAtATimeAndTheStateShowsItsCourse) {
  // A models API that cannot answer; the pauses wait until the test lets go.
  std::mutex mutex;
  std::condition_variable changed;
  bool go = false;
  int waits = 0;
  std::atomic<int> asked{0};
  AcquisitionEnvironment env;
  env.fs = &fs;
  env.download_information = [&](std::string_view)
      -> std::expected<models_api::DownloadInformation, DownloadInformationError> {
    ++asked;
    return std::unexpected(DownloadInformationError{"down", "Msg(\"down\")"});
  };
  // inside counts the threads in a pause at once, and most_inside the largest such count.
  int inside = 0;
  int most_inside = 0;
  env.sleep = [&](std::chrono::seconds) {
    std::unique_lock lock(mutex);
    ++waits;
    most_inside = std::max(most_inside, ++inside);
    changed.notify_all();
    // Each pause blocks until go is set, so the download stays in flight while the test inspects
    // it.
    changed.wait(lock, [&] { return go; });
    --inside;
  };
  set_acquisition_environment(env);

  EXPECT_EQ(ask(client, "DownloadLocalModel"), reply("DownloadLocalModel", "Success", "null"));
  {
    std::unique_lock lock(mutex);
    // Waits for the first pause, after the models API has refused once.
    changed.wait(lock, [&] { return waits == 1; });
  }
  // During the first pause: the state where the failure left it.
  EXPECT_EQ(ask(client, "LocalModelDownloadState"),
            reply("LocalModelDownloadState", "Success",
                  R"({"InProgress":{"kind":"RetrievingMetadata"}})"));
  // A second download thread while this one runs ends at once and asks nothing.
  orvel_local::run_download_thread();
  // Still 1: the second thread made no request of its own.
  EXPECT_EQ(asked, 1);
  {
    std::lock_guard lock(mutex);
    go = true;
  }
  changed.notify_all();
  ASSERT_TRUE(wait_until([] { return !download_in_progress(); }));
  ASSERT_TRUE(wait_until(
      [] { return std::holds_alternative<NotStarted>(current_download_state()->snapshot()); }));
  // After the release, the one running thread made 11 requests and 9 pauses, and no two pauses
  // overlapped.
  EXPECT_EQ(asked, 11);
  EXPECT_EQ(waits, 9);
  EXPECT_EQ(most_inside, 1);
  // When it gives up, the state returns to NotStarted, carrying the last failure's debug text.
  EXPECT_EQ(
      ask(client, "LocalModelDownloadState"),
      reply(
          "LocalModelDownloadState", "Success",
          R"j({"NotStarted":{"last_failure":"Some(Error(Msg(\"down\"), State { next_error: None, backtrace: None }))"}})j"));
}

TEST_F(DownloadRoutes, ModelDataNamesTheModelItsFolderAndTheTuning) {
  // The models folder lies under the fixture's data folder.
  const std::string folder = (dir.path() / "data" / "models").string();
  EXPECT_EQ(ask(client, "LocalModelRelatedData"),
            reply("LocalModelRelatedData", "Success",
                  R"({"model_hash":"89ce67cd","models_dir":")" + folder +
                      R"(","beams":null,"context_length":null})"));
  // TuneResult{48, 1, 8} shows up as context_length 48 and beams 1; the third value is not
  // reported.
  tune_result_slot().set(TuneResult{48, 1, 8});
  EXPECT_EQ(ask(client, "LocalModelRelatedData"),
            reply("LocalModelRelatedData", "Success",
                  R"({"model_hash":"89ce67cd","models_dir":")" + folder +
                      R"(","beams":1,"context_length":48})"));
  // A file system with no data folder makes the models folder fail with a kind whose message is
  // empty.
  DataDirFs nowhere(std::nullopt);
  AcquisitionEnvironment env;
  env.fs = &nowhere;
  set_acquisition_environment(env);
  EXPECT_EQ(ask(client, "LocalModelRelatedData"),
            reply("LocalModelRelatedData", "InternalError", R"({"message":""})"));
}

}  // namespace
}  // namespace orvel_endpoints::local::handlers
