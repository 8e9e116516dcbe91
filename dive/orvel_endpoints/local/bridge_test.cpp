/*
 * Tests the lazy route table and the local side. The LazyRouteTable tests use a table holding only
 * IsEnabled: one build while others wait, a failed build that is never retried, and a build
 * triggered by a first line that does not even parse. LocalSide runs the real engine threads over
 * a small model planted where the settings expect it, with downloads offline, and checks one
 * engine start and that routes still answer after a failed load. StartLocalBridge checks which
 * kinds the table routes, using a stub completion side.
 */
#include "dive/orvel_endpoints/local/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "base/panic/panic.h"
#include "base/test_support/captured_log.h"
#include "base/test_support/data_dir_fs.h"
#include "base/test_support/hang_guard.h"
#include "base/test_support/panic_catcher.h"
#include "base/test_support/temp_dir.h"
#include "dive/orvel_endpoints/local/handlers/is_enabled.h"
#include "dive/orvel_endpoints/local/test_support.h"
#include "dive/orvel_local/downloader.h"
#include "dive/orvel_local/downloader_v2.h"
#include "dive/orvel_local/engine_test_support.h"
#include "dive/orvel_local/model_files.h"
#include "dive/orvel_local/tune_result.h"
#include "shared/request_chaining/framed_route.h"

namespace orvel_endpoints::local {
namespace {

using request_chaining::RequestKind;
using testing::LineClient;
using testing::TestServer;

// A table to build lazily, without starting an engine side.
request_chaining::RouteTable table_with_is_enabled() {
  request_chaining::RouteTable table;
  table.add(std::make_unique<request_chaining::FramedRoute<handlers::IsEnabledRoute>>());
  return table;
}

TEST(LazyRouteTable, BuildsOnceWhileOtherCallersWait) {
  std::atomic<int> builds{0};
  // building says the build has begun and release holds it inside build_ until the second thread
  // is started.
  std::latch building{1};
  std::latch release{1};
  LazyRouteTable lazy([&] {
    ++builds;
    building.count_down();
    release.wait();
    return table_with_is_enabled();
  });
  const request_chaining::RouteTable* seen[2] = {};
  std::thread first([&] { seen[0] = &lazy.get(); });
  building.wait();
  // Started mid-build, this caller either waits on the mutex or finds the finished table; either
  // way builds must stay 1.
  std::thread second([&] { seen[1] = &lazy.get(); });
  release.count_down();
  first.join();
  second.join();
  EXPECT_EQ(builds.load(), 1);
  // Both callers must get the address of the one table.
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_NE(seen[0]->find(RequestKind::IsEnabled), nullptr);
}

TEST(LazyRouteTable, AFailedBuildStopsEveryLaterCallerWithoutAnotherAttempt) {
  test_support::PanicCatcher panics;
  int builds = 0;
  // The return type is written out because the body only panics and never returns.
  LazyRouteTable lazy([&]() -> request_chaining::RouteTable {
    ++builds;
    panic_support::panic("engine side failed to start");
  });
  // The first call fails inside build_; the second fails on the failed flag without building.
  EXPECT_FALSE(panic_support::run_catching_panics([&] { lazy.get(); }));
  EXPECT_FALSE(panic_support::run_catching_panics([&] { lazy.get(); }));
  EXPECT_EQ(builds, 1);
  // The second message comes from get itself, proving no second attempt ran build_.
  EXPECT_EQ(panics.messages(),
            (std::vector<std::string>{"engine side failed to start",
                                      "the local route table could not be created"}));
}

TEST(LazyRouteTable, TheFirstLineBuildsItEvenWhenItDoesNotParse) {
  // Shared so that the server's copy of the lambda keeps the counter and the table alive.
  auto builds = std::make_shared<std::atomic<int>>(0);
  auto lazy = std::make_shared<LazyRouteTable>([builds] {
    ++*builds;
    return table_with_is_enabled();
  });
  TestServer server([lazy]() -> const request_chaining::RouteTable& { return lazy->get(); });
  LineClient one(server.port());
  // Connecting alone builds nothing; the table is made when a line is read.
  EXPECT_EQ(builds->load(), 0);
  // An unparseable line still builds the table: the table is fetched before the line is parsed.
  EXPECT_NE(one.ask("garbage").find(R"("status":"BadRequest")"), std::string::npos);
  EXPECT_EQ(builds->load(), 1);
  LineClient two(server.port());
  two.ask(R"({"version":1,"kind":"IsEnabled","body":{}})");
  one.ask(R"({"version":1,"kind":"IsEnabled","body":{}})");
  // Two connections and three lines still made one build.
  EXPECT_EQ(builds->load(), 1);
}

// The program's local side over a model in the data folder's "models": the
// real acquisition, assembly, tuning and engine threads.
class LocalSide : public ::testing::Test {
 protected:
  test_support::TempDir dir{"local-side"};
  test_support::DataDirFs fs{dir.path() / "data"};
  test_support::CapturedLog log{logging::Level::Debug};
  orvel_protocol::ModelMetadata metadata;
  std::atomic<int> builds{0};
  // Guards serving and loaded, which the engine thread sets through on_milestone.
  std::mutex mutex;
  std::condition_variable changed;
  bool serving = false;
  int loaded = 0;
  std::shared_ptr<LazyRouteTable> lazy;
  std::optional<TestServer> server;

  // `corrupt`: the model file's tensors are cut short, so it never loads.
  void start(bool corrupt = false) {
    // The models folder must exist before the staged file is renamed into it.
    std::filesystem::create_directories(dir.path() / "data" / "models");
    auto staged = dir.path() / "staged.corvanemodel";
    // The returned metadata holds the hash the settings must match, or the planted file would not
    // count as this model.
    metadata = orvel_local::testing::write_small_model(staged);
    orvel_local::DownloadSettings settings;
    settings.meta_data_base_url = "https://x.test";
    settings.model.model_id = "small";
    settings.model.crc32_over_file_without_headers = metadata.model_hash;
    settings.model.model_size = models_api::ModelSize::XSmall;
    // The path the program looks in for this model; renaming the file there plants it as if it had
    // been downloaded.
    auto final_file = orvel_local::settings_model_file_path(fs, settings);
    ASSERT_TRUE(final_file.has_value());
    std::filesystem::rename(staged, *final_file);
    // Cutting the file to 1000 bytes leaves its tensors short, so loading fails.
    if (corrupt) std::filesystem::resize_file(*final_file, 1000);
    orvel_local::reset_downloader(settings);

    orvel_local::AcquisitionEnvironment env;
    env.fs = &fs;
    // A no-op sleep, so any retry in acquisition does not slow the test.
    env.sleep = [](std::chrono::seconds) {};
    env.file_metadata = [this](models_api::ModelSize, const std::string&) { return metadata; };
    // No models service here: a model that is not on disk cannot be had.
    env.download_information = [](std::string_view)
        -> std::expected<models_api::DownloadInformation, orvel_local::DownloadInformationError> {
      // Every metadata-service request fails, so only the file on disk can supply the model.
      return std::unexpected(orvel_local::DownloadInformationError{"offline", "Msg(\"offline\")"});
    };
    orvel_local::set_acquisition_environment(env);
    // Cleared so that a tune result seen later can only come from this test's engine.
    orvel_local::tune_result_slot().set(std::nullopt);

    lazy = std::make_shared<LazyRouteTable>([this] {
      ++builds;
      LocalBridgeOptions options;
      // Counts Loaded milestones and wakes wait_serving on Serving; the observer belongs to this
      // table's engine only.
      options.engine.on_milestone = [this](orvel_local::EngineMilestone m) {
        std::lock_guard lock(mutex);
        if (m == orvel_local::EngineMilestone::Loaded) ++loaded;
        if (m != orvel_local::EngineMilestone::Serving) return;
        serving = true;
        changed.notify_all();
      };
      return start_local_bridge(std::move(options));
    });
    server.emplace([lazy = lazy]() -> const request_chaining::RouteTable& { return lazy->get(); });
  }
  void TearDown() override { orvel_local::set_acquisition_environment({}); }

  bool wait_serving() {
    std::unique_lock lock(mutex);
    // Returns false if Serving has not been reached within the hang guard.
    return changed.wait_for(lock, test_support::kHangGuard, [&] { return serving; });
  }
  std::size_t count_lines(std::string_view text) { return log.containing(text).size(); }
};

TEST_F(LocalSide, SixteenConcurrentFirstRequestsStartTheEngineSideOnce) {
  start();
  constexpr int kClients = 16;
  std::vector<std::unique_ptr<LineClient>> clients;
  for (int i = 0; i < kClients; ++i)
    clients.push_back(std::make_unique<LineClient>(server->port()));
  // All sixteen threads are released together, so their first requests reach get at the same time.
  std::latch go{kClients};
  std::vector<std::string> replies(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      replies[i] = clients[i]->ask(R"({"version":1,"kind":"IsEnabled","body":{}})");
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& reply : replies) {
    // Each of the sixteen concurrent callers gets the same complete IsEnabled reply.
    EXPECT_EQ(
        reply,
        R"({"version":1,"kind":"IsEnabled","status":"Success","body":{"enabled":true,"message":null}})"
        "\n");
  }
  // Waited for before counting, so the engine has finished loading and tuning.
  ASSERT_TRUE(wait_serving());
  EXPECT_EQ(builds.load(), 1);
  // One engine thread loaded the model (the observer belongs to this table's).
  EXPECT_EQ(loaded, 1);
  EXPECT_EQ(count_lines("Selected context length of "), 1u);
  EXPECT_TRUE(orvel_local::tune_result_slot().get().has_value());
  // The model was on disk: nothing was downloaded.
  EXPECT_EQ(count_lines("downloading model"), 0u);
  // With the engine serving, the model-data route answers Success.
  EXPECT_EQ(clients[0]
                    ->ask(R"({"version":1,"kind":"LocalModelRelatedData","body":null})")
                    .find(R"("status":"Success")") != std::string::npos,
            true);
}

TEST_F(LocalSide, AModelThatFailsToLoadIsLoggedAndEveryOtherRouteStillAnswers) {
  start(/*corrupt=*/true);
  LineClient client(server->port());
  client.ask(R"({"version":1,"kind":"IsEnabled","body":{}})");
  // The first request builds the table and starts the engine; the load error appears in the log
  // afterwards.
  ASSERT_TRUE(log.wait_for("Error preparing model "));
  // Engine sides that tests before this one started without a model may
  // still be logging their end in this process.
  auto failures = log.messages(logging::Level::Error, "orvel_local::bridge");
  // Lines from earlier tests' model-less engine sides are dropped, leaving only this engine's
  // errors.
  std::erase_if(failures,
                [](const std::string& m) { return m.ends_with("no model in this test"); });
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures[0].starts_with("Error preparing model ")) << failures[0];
  // A failed load leaves no tune result.
  EXPECT_EQ(orvel_local::tune_result_slot().get(), std::nullopt);

  // Takes the text between the "status":" prefix (10 characters) and the next quote, or the whole
  // reply when there is no status.
  auto status_of = [&](std::string_view line) {
    auto reply = client.ask(line);
    auto at = reply.find(R"("status":")");
    return at == std::string::npos ? reply
                                   : reply.substr(at + 10, reply.find('"', at + 10) - at - 10);
  };
  EXPECT_EQ(status_of(R"({"version":1,"kind":"IsEnabled","body":{"full_filename":"a.py"}})"),
            "Success");
  EXPECT_EQ(status_of(R"({"version":1,"kind":"LocalModelDownloadState","body":null})"), "Success");
  EXPECT_EQ(status_of(R"({"version":1,"kind":"LocalModelRelatedData","body":null})"), "Success");
  // An empty LocalSettings body does not decode, which is a body error, not a routing one.
  EXPECT_EQ(status_of(R"({"version":1,"kind":"LocalSettings","body":{}})"), "BadRequestBody");
  // StartLocal and CloudSettings are not in the table, so they get NoRoute.
  EXPECT_EQ(status_of(R"({"version":1,"kind":"StartLocal","body":{}})"), "NoRoute");
  EXPECT_EQ(status_of(R"({"version":1,"kind":"CloudSettings","body":{}})"), "NoRoute");
  // None of these requests caused another build.
  EXPECT_EQ(builds.load(), 1);
}

TEST(StartLocalBridge, TheTableHoldsTheRoutesOfTheCompletionSideAndTheLocalServer) {
  // A completion side whose three routes answer with their own kinds.
  struct Echo final : request_chaining::Route {
    explicit Echo(request_chaining::RequestKind k) : k_(k) {}
    request_chaining::RouteResult handle(std::uint32_t, const json::Value&) override {
      return json::Value(static_cast<int>(k_));
    }
    request_chaining::RequestKind kind() const override { return k_; }
    request_chaining::RequestKind k_;
  };
  LocalBridgeOptions options{orvel_local::EngineSteps::without_model("no model here")};
  std::optional<orvel_local::EngineSender> given;
  // Keeps the engine sender the bridge hands over, to test later whether the engine has ended.
  options.completion_side = [&](orvel_local::EngineSender engine) {
    given.emplace(std::move(engine));
    CompletionSide side;
    side.find_completions = std::make_unique<Echo>(RequestKind::FindCompletions);
    side.fire_query = std::make_unique<Echo>(RequestKind::FireQuery);
    side.get_logs = std::make_unique<Echo>(RequestKind::GetLogs);
    return side;
  };
  auto table = start_local_bridge(std::move(options));
  ASSERT_TRUE(given.has_value());
  for (auto kind : {RequestKind::FindCompletions, RequestKind::FireQuery, RequestKind::IsEnabled,
                    RequestKind::LocalSettings, RequestKind::LocalModelDownloadState,
                    RequestKind::DownloadLocalModel, RequestKind::LocalModelRelatedData,
                    RequestKind::GetLogs}) {
    // Each expected kind maps to a route that reports that same kind.
    auto* route = table.find(kind);
    ASSERT_NE(route, nullptr) << static_cast<int>(kind);
    EXPECT_EQ(route->kind(), kind);
  }
  // Kinds the bridge never adds have no route.
  for (auto kind : {RequestKind::Unknown, RequestKind::CloudSettings, RequestKind::StartLocal}) {
    EXPECT_EQ(table.find(kind), nullptr);
  }
  // Without a model the engine thread ends, and the client finds the channel closed.
  ASSERT_TRUE(testing::wait_until([&] { return !given->send(std::nullopt); }));
}

}  // namespace
}  // namespace orvel_endpoints::local
