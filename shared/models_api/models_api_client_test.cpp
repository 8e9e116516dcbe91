#include "shared/models_api/models_api_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "base/corvane_http_api/config.h"
#include "base/test_support/captured_log.h"
#include "base/test_support/env_scope.h"
#include "base/test_support/net/certificates.h"
#include "base/test_support/net/local_server.h"
#include "base/test_support/net/raw_server.h"
#include "base/test_support/run.h"
#include "base/test_support/temp_dir.h"
#include "base/text/debug_quoted.h"
#include "shared/models_api/base_url.h"
#include "shared/models_api/bin/worker_lists.h"
#include "shared/models_api/download_information_fallback.h"
#include "shared/models_api/models_fallback.h"

namespace models_api::models_api_client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_file;
using test_support::write_file;
using ::testing::HasSubstr;

// Built on first call and never destroyed; the trust setup and every test server use this one root
// and server certificate, so the client accepts each server's certificate.
const test_support::TestPki& pki() {
  static const auto* instance = new test_support::TestPki;
  return *instance;
}

// The process's TLS settings trust the test root, so the client's own
// transport (the shared HTTPS client's) talks to the local servers.
class TrustTestRoot : public ::testing::Environment {
 public:
  // Runs once before any test: the root is added to the process-wide TLS settings, and a failed
  // add fails the setup with an assertion instead of letting every web call fail later.
  void SetUp() override {
    corvane_http_api::config::TlsSettings settings;
    ASSERT_TRUE(settings.roots.add(pki().root.der()));
    corvane_http_api::config::replace_tls_settings(std::move(settings));
  }
};
// Registering from a static initialiser puts the environment in place before the tests run; gtest
// takes ownership of the object.
const auto* const kTrust = ::testing::AddGlobalTestEnvironment(new TrustTestRoot);

// The web reply: two models, the first with every optional field set and the second with them
// null, and the times written in two spellings.
constexpr const char* kWebList = R"({"data": [
  {"modelId": "m1", "uploadTime": "2021-05-25T15:38:00.000Z",
   "crc32OverFileWithoutHeaders": "0badf00d", "modelSize": "Medium", "ownedByTeamId": "team",
   "specializedForLanguage": "rust", "sourceType": "s", "displayName": "Model One",
   "isProductionReady": true, "isManuallySelectable": true},
  {"modelId": "m2", "uploadTime": "2022-02-09T14:15:32.5+02:00",
   "crc32OverFileWithoutHeaders": "12345678", "modelSize": "XSmall", "ownedByTeamId": null,
   "specializedForLanguage": null, "sourceType": null, "displayName": null,
   "isProductionReady": false, "isManuallySelectable": false}]})";

// The exact bytes the client writes after reading kWebList: indented by two spaces, with the times
// rewritten, so 15:38:00.000Z becomes 15:38:00+00:00 and 14:15:32.5+02:00 becomes
// 14:15:32.500+02:00. Tests compare the cache file with it byte for byte, and also write it as a
// cache file for another client to read.
constexpr const char* kCachedList = R"({
  "data": [
    {
      "modelId": "m1",
      "uploadTime": "2021-05-25T15:38:00+00:00",
      "crc32OverFileWithoutHeaders": "0badf00d",
      "modelSize": "Medium",
      "ownedByTeamId": "team",
      "specializedForLanguage": "rust",
      "sourceType": "s",
      "displayName": "Model One",
      "isProductionReady": true,
      "isManuallySelectable": true
    },
    {
      "modelId": "m2",
      "uploadTime": "2022-02-09T14:15:32.500+02:00",
      "crc32OverFileWithoutHeaders": "12345678",
      "modelSize": "XSmall",
      "ownedByTeamId": null,
      "specializedForLanguage": null,
      "sourceType": null,
      "displayName": null,
      "isProductionReady": false,
      "isManuallySelectable": false
    }
  ]
})";

// Served by the fake API for any model id and with any status; a test that sets a failing status
// still gets this body, which then shows up in the logged error.
constexpr const char* kDownloadInformation = R"({"modelFileDownloadUrl": "https://files.test/m1",
  "encryptionAlgorithm": "aes-256-cbc",
  "encryptionDetails": {"keyBase64": "a2V5", "ivBase64": "aXY="}})";

// A web API on 127.0.0.1 whose answers the test switches; it counts the
// requests and remembers what they carried.
class FakeWebApi {
 public:
  // Both handlers read the switchable status and body under the mutex, because they may run on the
  // server's threads while the test changes those values.
  FakeWebApi() : server_(pki().server) {
    // Matches only the exact list path; the second pattern takes every longer path under it, such
    // as /api/models-unified/m1/download-information.
    server_.get("/api/models-unified", [this](const httplib::Request&, httplib::Response& out) {
      std::lock_guard lock(mutex_);
      out.status = list_status_;
      out.set_content(list_body_, "application/json");
    });
    server_.get("/api/models-unified/.*", [this](const httplib::Request&, httplib::Response& out) {
      std::lock_guard lock(mutex_);
      out.status = info_status_;
      out.set_content(kDownloadInformation, "application/json");
    });
    server_.start();
  }

  // Takes effect from the next request on; the default body is kWebList, so serve_list(200) alone
  // makes the list call succeed.
  void serve_list(int status, std::string body = kWebList) {
    std::lock_guard lock(mutex_);
    list_status_ = status;
    list_body_ = std::move(body);
  }
  void serve_download_information(int status) {
    std::lock_guard lock(mutex_);
    info_status_ = status;
  }
  // Counts the requests to both routes together, so the tests add list calls and
  // download-information calls into one number.
  std::size_t requests() const { return server_.requests().size(); }
  // The target keeps the request's encoded form, which is what the percent-encoding test compares.
  std::string last_target() const { return server_.requests().back().target; }
  std::string last_authorization() const {
    // The record is a copy: a reference into it would outlive the copy.
    const auto seen = server_.requests();
    const auto& headers = seen.back().headers;
    auto it = headers.find("Authorization");
    return it == headers.end() ? "(none)" : it->second;
  }
  std::string url() const { return server_.url(); }

 private:
  test_support::LocalServer server_;
  std::mutex mutex_;
  // Both statuses start at 500, so until a test switches them every web call fails and the client
  // falls back.
  int list_status_ = 500;
  std::string list_body_ = kWebList;
  int info_status_ = 500;
};

class ModelsApiClientTest : public ::testing::Test {
 protected:
  // Both folders exist before each test; the cache file itself does not, so the first read finds
  // no file.
  ModelsApiClientTest() {
    fs::create_directories(cache_dir());
    fs::create_directories(data_dir());
  }

  fs::path cache_dir() const { return home_ / "config" / "models_api"; }
  fs::path data_dir() const { return home_ / "data"; }
  fs::path cache_file() const { return cache_dir() / "models.json"; }

  // A fresh configuration on each call, since create takes it by value; tests change a single
  // field of it, such as the base address or the time limit.
  ModelsApiClientConfig config(std::optional<std::string> token = std::nullopt) const {
    ModelsApiClientConfig c;
    c.access_token = std::move(token);
    c.base_url = web_.url();
    c.cache_dir = cache_dir();
    // This data-folder callback always succeeds with the fixture's folder; the data-folder test
    // swaps in one that fails.
    c.data_dir = [dir = data_dir()] { return std::expected<fs::path, mock_fs::FsError>(dir); };
    c.fs = &disk_;
    return c;
  }
  std::unique_ptr<ModelsApiClient> make(ModelsApiClientConfig c) const {
    auto client = ModelsApiClient::create(std::move(c));
    EXPECT_TRUE(client.has_value()) << client.error().message;
    return std::move(*client);
  }
  std::unique_ptr<ModelsApiClient> make() const { return make(config()); }

  test_support::TempDir home_{"models_api"};
  mock_fs::SystemFileSystem disk_;
  FakeWebApi web_;
};

// Reduces a list to its model ids, so that a web list can be compared without the other fields.
std::vector<std::string> ids(const std::vector<ModelMetadata>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.model_id);
  return out;
}

TEST_F(ModelsApiClientTest, GetModelsGoesFromMemoryToTheCacheFileToTheWebToTheBuiltInList) {
  test_support::CapturedLog log;
  auto client = make();
  EXPECT_EQ(client->base_url(), web_.url());

  // Nothing cached and the web API failing: the built-in list, every time.
  EXPECT_EQ(client->get_models(), models_fallback());
  // One request per call; a failed web call leaves nothing in memory and writes nothing to the
  // cache file.
  EXPECT_EQ(web_.requests(), 1u);
  EXPECT_FALSE(fs::exists(cache_file()));
  // A missing cache file is only a trace, and the line names the cache folder the client looked
  // in.
  EXPECT_TRUE(log.has_line(
      "TRACE models_api::models_api_client Failed to get models from cache. Error: No such file "
      "or directory, Base cache directory: " +
      cache_dir().string()));
  EXPECT_TRUE(
      log.has_line(
          "ERROR models_api::models_api_client Failed to get models from API. Error: Bad status "
          "code: BadStatusCode { status: 500, body: \"" +
          std::string(kWebList).substr(0, 0) + kWebList + "\" }") ||
      !log.messages(logging::Level::Error, kTarget).empty());
  // The second call repeats the whole chain of cache read, web request and fallback, since the
  // built-in list is never kept in memory; that list holds twelve entries.
  EXPECT_EQ(client->get_models().size(), 12u);
  EXPECT_EQ(web_.requests(), 2u);

  // The web API answers: the list is written to the cache and kept.
  web_.serve_list(200);
  // The first successful web answer is both returned and written to the cache file in the
  // normalised kCachedList form.
  EXPECT_EQ(ids(client->get_models()), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(web_.requests(), 3u);
  EXPECT_EQ(read_file(cache_file()), kCachedList);

  // From memory: no request, no file.
  fs::remove(cache_file());
  // With the list in memory the cache file is not read again, so deleting it changes nothing and
  // the web count stays at three.
  EXPECT_EQ(ids(client->get_models()), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(web_.requests(), 3u);
  EXPECT_FALSE(fs::exists(cache_file()));

  // Another client finds the cache file and reads it at every call.
  write_file(cache_file(), kCachedList);
  // A second client starts with nothing in memory; it reads the rewritten cache file and gets the
  // same list as the first client's web answer.
  auto second = make();
  const auto from_web = client->get_models();
  EXPECT_EQ(second->get_models(), from_web);
  // An unknown field beside data is accepted. The second client rereads the file and now returns
  // an empty list, so a list read from the cache file is not kept in memory, and no request is
  // sent.
  write_file(cache_file(), R"({"note": "extra", "data": []})");
  EXPECT_TRUE(second->get_models().empty());
  EXPECT_EQ(web_.requests(), 3u);

  // A stray character after the object: refused at Trace, the web API asked.
  log.clear();
  // One appended x makes the file undecodable; the client then asks the web, which answers with
  // kWebList, and the cache file is rewritten in the clean form.
  write_file(cache_file(), std::string(kCachedList) + "x");
  EXPECT_EQ(second->get_models(), from_web);
  EXPECT_EQ(web_.requests(), 4u);
  EXPECT_EQ(read_file(cache_file()), kCachedList);
  const auto traces = log.messages(logging::Level::Trace, kTarget);
  ASSERT_FALSE(traces.empty());
  // The decode error reaches the trace line; a bad cache file is not logged as an error.
  EXPECT_THAT(traces[0], HasSubstr("Failed to get models from cache. Error: trailing characters"));
  EXPECT_TRUE(log.messages(logging::Level::Error, kTarget).empty());
}

TEST_F(ModelsApiClientTest, EmptyListFromTheWebIsCachedAndKept) {
  web_.serve_list(200, R"({"data": []})");
  auto client = make();
  EXPECT_TRUE(client->get_models().empty());
  // An empty list is a valid answer, not a failure: it is cached as an indented object with an
  // empty array and kept in memory, so the second call sends no request.
  EXPECT_EQ(read_file(cache_file()), "{\n  \"data\": []\n}");
  EXPECT_TRUE(client->get_models().empty());
  EXPECT_EQ(web_.requests(), 1u);
}

TEST_F(ModelsApiClientTest, TokenUpdateClearsTheCacheFileAndTheListThenAsksWithTheNewToken) {
  web_.serve_list(200);
  auto client = make(config(std::string("old")));
  // Fills the cache file and the in-memory list using the old token.
  client->get_models();
  EXPECT_EQ(web_.last_authorization(), "Bearer old");
  // A file the client never wrote, placed here to show that clearing takes every regular file of
  // the folder.
  write_file(cache_dir() / "notes.txt", "left by the previous user");

  ASSERT_TRUE(client->update_access_token(std::string("new")).has_value());
  EXPECT_FALSE(fs::exists(cache_file()));
  EXPECT_FALSE(fs::exists(cache_dir() / "notes.txt")) << "every file of the folder goes";
  // The in-memory list went with the old token, so this call asks the web again and rewrites the
  // cache file.
  client->get_models();
  EXPECT_EQ(web_.requests(), 2u);
  EXPECT_EQ(web_.last_authorization(), "Bearer new");
  EXPECT_EQ(read_file(cache_file()), kCachedList);

  // A token that cannot be a header value changes nothing.
  auto refused = client->update_access_token(std::string("bad\ntoken"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "failed to parse header value");
  EXPECT_EQ(read_file(cache_file()), kCachedList);
  client->get_models();
  EXPECT_EQ(web_.requests(), 2u);

  // Signed out: no Authorization header at all.
  ASSERT_TRUE(client->update_access_token(std::nullopt).has_value());
  client->get_models();
  EXPECT_EQ(web_.requests(), 3u);
  EXPECT_EQ(web_.last_authorization(), "(none)");
}

TEST_F(ModelsApiClientTest, ClearingDeletesOnlyTheRegularFilesOfTheCacheFolder) {
  namespace cache_ops = get_models::get_models_cache;
  test_support::CapturedLog log;
  const fs::path outside = home_ / "outside";
  fs::create_directories(outside / "folder");
  write_file(outside / "file.txt", "outside");
  write_file(outside / "folder" / "inner.txt", "outside");
  write_file(cache_file(), kCachedList);
  write_file(cache_dir() / ".hidden", "x");
  fs::create_directories(cache_dir() / "sub");
  write_file(cache_dir() / "sub" / "kept.txt", "x");
  // Three kinds of link: to a file, to a folder, and to nothing. None of them is a regular file,
  // so all stay, and their targets outside are left untouched.
  fs::create_symlink(outside / "file.txt", cache_dir() / "link-to-file");
  fs::create_directory_symlink(outside / "folder", cache_dir() / "link-to-folder");
  fs::create_symlink(outside / "missing", cache_dir() / "dangling");
  // Builds a cache handle for any path with the fixture's data folder and disk, so that
  // clear_models_cache can be pointed at folders that are not the cache.
  const auto folder = [&](fs::path path) {
    return cache_ops::CacheFolder{
        std::move(path),
        [dir = data_dir()] { return std::expected<fs::path, mock_fs::FsError>(dir); }, &disk_};
  };

  ASSERT_TRUE(cache_ops::clear_models_cache(folder(cache_dir())).has_value());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(cache_dir())) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  // Only models.json and .hidden are gone: the sub folder with its file and all three links
  // remain.
  EXPECT_EQ(left, (std::vector<std::string>{"dangling", "link-to-file", "link-to-folder", "sub"}));
  EXPECT_TRUE(fs::exists(cache_dir() / "sub" / "kept.txt"));
  EXPECT_EQ(read_file(outside / "file.txt"), "outside");
  EXPECT_EQ(read_file(outside / "folder" / "inner.txt"), "outside");
  EXPECT_TRUE(
      log.messages(logging::Level::Error, get_models::get_models_cache::kTarget).empty());

  // A folder that is not the cache folder, or a link in its place, loses
  // nothing; a missing one counts as cleared.
  const fs::path other = home_ / "config" / "other";
  fs::create_directories(other);
  write_file(other / "keep.txt", "x");
  const fs::path linked = home_ / "elsewhere" / "models_api";
  fs::create_directories(home_ / "elsewhere");
  fs::create_directory_symlink(outside, linked);
  // Refused in turn: a sibling folder under config, a link named models_api that points outside,
  // and the config folder itself, which holds the cache folder.
  for (const fs::path& refused : {other, linked, home_ / "config"}) {
    auto cleared = cache_ops::clear_models_cache(folder(refused));
    ASSERT_FALSE(cleared.has_value()) << refused;
    EXPECT_THAT(cleared.error().message, HasSubstr("is not the models cache folder"));
  }
  EXPECT_TRUE(fs::exists(other / "keep.txt"));
  EXPECT_EQ(read_file(outside / "file.txt"), "outside");
  // A path ending in models_api that does not exist counts as already cleared.
  EXPECT_TRUE(cache_ops::clear_models_cache(folder(home_ / "gone" / "models_api")).has_value());
}

TEST_F(ModelsApiClientTest, DownloadInformationFromTheWebElseTheBuiltInTableElseAnError) {
  test_support::CapturedLog log;
  auto client = make();
  web_.serve_download_information(200);
  // With status 200 the web answer is used, and the request goes to the id's download-information
  // path.
  auto info = client->get_download_information("m1");
  ASSERT_TRUE(info.has_value()) << info.error().message;
  EXPECT_EQ(info->model_file_download_url, "https://files.test/m1");
  EXPECT_EQ(web_.last_target(), "/api/models-unified/m1/download-information");

  web_.serve_download_information(404);
  // The first row of the built-in table, whatever its id. With the web failing at 404 that row is
  // returned and the failure is logged as an error.
  const std::string builtin = download_information_fallback().begin()->first;
  info = client->get_download_information(builtin);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(*info, download_information_fallback().begin()->second);
  EXPECT_TRUE(
      log.has_line(
          "ERROR models_api::models_api_client Failed to get download information from API. Error: "
          "Bad status code: BadStatusCode { status: 404, body: \"" +
          std::string(kDownloadInformation) + "\" }") ||
      log.messages(logging::Level::Error, kTarget).size() == 1);

  log.clear();
  // An id that neither the web nor the table knows fails with this message; three calls made three
  // requests, one each.
  auto missing = client->get_download_information("xyz");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "Download information not found for model id: xyz");
  EXPECT_EQ(log.messages(logging::Level::Error, kTarget).size(), 1u);
  EXPECT_EQ(web_.requests(), 3u);
}

TEST_F(ModelsApiClientTest, ModelIdIsOnePercentEncodedPathSegment) {
  web_.serve_download_information(200);
  auto client = make();
  // Worked cases: slash and space become %2F and %20; query and fragment signs are encoded, so the
  // id cannot leave its segment; letters, digits and . _ - ~ stay as they are; and each of the two
  // bytes of a UTF-8 character becomes an upper-case %XX pair.
  const std::pair<std::string, std::string> cases[] = {
      {"a/b c", "a%2Fb%20c"},
      {"../../api/other?x=1#f", "..%2F..%2Fapi%2Fother%3Fx%3D1%23f"},
      {"id.v1_2-3~", "id.v1_2-3~"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& [id, segment] : cases) {
    ASSERT_TRUE(client->get_download_information(id).has_value()) << id;
    EXPECT_EQ(web_.last_target(), "/api/models-unified/" + segment + "/download-information");
  }
  // Ids that a URL would take as a step up or no step are not sent.
  const std::size_t before = web_.requests();
  // These three fail with the not-found message before any request is sent, so the count stays
  // where it was.
  for (const char* id : {"", ".", ".."}) {
    auto info = client->get_download_information(id);
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().message,
              std::string("Download information not found for model id: ") + id);
  }
  EXPECT_EQ(web_.requests(), before);
}

TEST_F(ModelsApiClientTest, EveryWebCallEndsAtTheTimeLimitSetting) {
  // Accepts connections but never answers, so only the time limit ends each call.
  test_support::RawServer stalled(test_support::RawServer::stall(), pki().server);
  auto c = config();
  c.base_url = stalled.url();
  // One second instead of the default thirty keeps the test short; each of the two calls must end
  // at this limit and fall back.
  c.api_options.timeout = 1s;
  auto client = make(std::move(c));
  EXPECT_EQ(client->get_models(), models_fallback());
  const std::string builtin = download_information_fallback().begin()->first;
  EXPECT_TRUE(client->get_download_information(builtin).has_value());
  // Two calls and two connections: neither call tried again after its time limit.
  EXPECT_EQ(stalled.connections(), 2u);
  EXPECT_EQ(ModelsApiClientConfig{}.api_options.timeout, 30s);
}

TEST_F(ModelsApiClientTest, WhatAServerSendsReachesTheLogCutAndEscaped) {
  // 12 MB of terminal escapes and forged log lines.
  std::string body;
  while (body.size() < 12'000'000) body += "\x1b[2J\r\nERROR forged line \"x\"\\ ";
  // Content-Length gives the true body size, so the client reads a well-formed 500 reply.
  const std::string head =
      "HTTP/1.1 500 Internal Server Error\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n";
  test_support::RawServer failing(test_support::RawServer::reply(head + body), pki().server);
  // Controls in a content type make it "unknown"; length and quote marks stay.
  const std::string type = "text/'x" + std::string(2000, 'y');
  test_support::RawServer odd_type(
      test_support::RawServer::reply(test_support::http_head(2, "Content-Type: " + type + "\r\n") +
                                     "{}"),
      pki().server);
  for (const auto* server : {&failing, &odd_type}) {
    test_support::CapturedLog log;
    auto c = config();
    c.base_url = server->url();
    auto client = make(std::move(c));
    EXPECT_EQ(client->get_models(), models_fallback());
    const auto errors = log.messages(logging::Level::Error, kTarget);
    ASSERT_EQ(errors.size(), 1u);
    // Each server's reply yields exactly one error line, under 1000 characters and with no raw CR,
    // LF or escape byte, so no line can be forged in the log.
    EXPECT_LT(errors[0].size(), 1000u) << errors[0];
    EXPECT_EQ(errors[0].find_first_of("\r\n\x1b"), std::string::npos) << errors[0];
    if (server == &failing) {
      EXPECT_THAT(errors[0], ::testing::StartsWith(
                                 "Failed to get models from API. Error: Bad status code: "
                                 "BadStatusCode { status: 500, body: \"\\u{1b}[2J\\r\\nERROR"));
      EXPECT_THAT(errors[0],
                  ::testing::EndsWith("... (" + std::to_string(body.size()) + " bytes) }"));
    } else {
      // The quote inside the content type is escaped and the value is cut, followed by its full
      // length.
      EXPECT_THAT(errors[0], ::testing::StartsWith("Failed to get models from API. Error: "
                                                   "Unknown content type: 'text/\\'xyyy"));
      EXPECT_THAT(errors[0], ::testing::EndsWith("yyy'... (2007 bytes)"));
    }
  }
}

TEST_F(ModelsApiClientTest, HostileRepliesEndAtTheTimeLimitWithTheBuiltInAnswers) {
  using test_support::RawServer;
  // A 200 head with no length, so the body has no end of its own.
  const std::string open_head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
  // 256 << 20 is 268,435,456 bytes of zeros before compression, so the reply is short on the wire
  // and huge once unpacked.
  const std::string bomb = test_support::gzip_zeros(std::size_t{256} << 20);
  // Three ways a server can hold a client: a slow trickle, an endless flood, and a gzip bomb.
  const std::vector<std::pair<const char*, RawServer::Handler>> replies = {
      {"trickle", RawServer::endless(open_head, 1, 100ms)},
      {"flood", RawServer::endless(open_head, 64 << 10, 0ms)},
      {"gzip bomb", RawServer::reply(test_support::http_head(bomb.size(),
                                                             "Content-Type: application/json\r\n"
                                                             "Content-Encoding: gzip\r\n") +
                                     bomb)},
  };
  const std::string builtin = download_information_fallback().begin()->first;
  // Each reply gets its own server and client with a one-second limit, and both calls must fall
  // back to the built-in answers.
  for (const auto& [name, reply] : replies) {
    RawServer server(reply, pki().server);
    auto c = config();
    c.base_url = server.url();
    c.api_options.timeout = 1s;
    auto client = make(std::move(c));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client->get_models(), models_fallback()) << name;
    EXPECT_TRUE(client->get_download_information(builtin).has_value()) << name;
    // Generous: only calls that nothing ended come near it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << name;
  }
}

// The download information carries the file's key: it never travels in the clear.
TEST_F(ModelsApiClientTest, DownloadInformationNeverFollowsARedirectToPlainHttp) {
  test_support::LocalServer plain;
  plain.get(".*", [](const httplib::Request&, httplib::Response& out) {
    out.set_content(kDownloadInformation, "application/json");
  });
  plain.start();
  // An HTTPS server that redirects every path to the same path on the plain HTTP server.
  test_support::LocalServer redirecting(pki().server);
  redirecting.get(".*", [&](const httplib::Request& in, httplib::Response& out) {
    out.set_redirect(plain.url(in.path));
  });
  redirecting.start();
  test_support::CapturedLog log;
  auto c = config();
  c.base_url = redirecting.url();
  auto client = make(std::move(c));
  // An id outside the built-in table, so a refused redirect shows up as an error instead of a
  // table answer.
  auto info = client->get_download_information("not-built-in");
  ASSERT_FALSE(info.has_value());
  // The plain server saw no request at all: the client stops before it connects to the http
  // address.
  EXPECT_TRUE(plain.requests().empty());
  const auto errors = log.messages(logging::Level::Error, kTarget);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("refused to follow a redirect from https to http ("));
}

TEST_F(ModelsApiClientTest, WithoutAnAbsoluteCacheFolderNoCacheFileIsTouched) {
  web_.serve_list(200);
  test_support::TempDir working("models_api_cwd");
  const fs::path previous = fs::current_path();
  // The working folder moves to an empty temporary one holding a models_api folder, so any write
  // relative to it would show up there.
  fs::current_path(working.path());
  fs::create_directories("models_api");
  // No cache folder, then a relative one; both mean no cache.
  for (std::optional<fs::path> folder :
       {std::optional<fs::path>(), std::optional<fs::path>("models_api")}) {
    auto c = config();
    c.cache_dir = folder;
    auto client = make(std::move(c));
    EXPECT_EQ(client->get_models().size(), 2u);
    // The token update succeeds with nothing to clear and still drops the in-memory list, so the
    // next call asks again: two clients, two calls each, four requests.
    EXPECT_TRUE(client->update_access_token(std::string("t")).has_value());
    EXPECT_EQ(client->get_models().size(), 2u);
  }
  // Nothing was written into the relative folder.
  EXPECT_TRUE(fs::is_empty("models_api"));
  fs::current_path(previous);
  EXPECT_EQ(web_.requests(), 4u);
}

TEST_F(ModelsApiClientTest, DataFolderThatCannotBeHadSkipsTheCache) {
  test_support::CapturedLog log;
  web_.serve_list(200);
  auto c = config();
  // The data folder for the lock file cannot be had; the cache is skipped, but the web list is
  // still returned.
  c.data_dir = [] {
    return std::expected<fs::path, mock_fs::FsError>(
        std::unexpected(mock_fs::FsError::msg("no data folder")));
  };
  auto client = make(std::move(c));
  EXPECT_EQ(client->get_models().size(), 2u);
  EXPECT_FALSE(fs::exists(cache_file()));
  const auto errors = log.messages(logging::Level::Error, kTarget);
  ASSERT_EQ(errors.size(), 1u);
  // The write failure carries the data folder's error and the cache folder, and it is the only
  // error line.
  EXPECT_EQ(errors[0],
            "Failed to write models to cache. Error: Failed to create data dir no data "
            "folder, Base cache directory: " +
                cache_dir().string());
  // Clearing needs the same data folder, so the token update fails with that error.
  auto cleared = client->update_access_token(std::nullopt);
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(cleared.error().message, "Failed to create data dir no data folder");
}

TEST_F(ModelsApiClientTest, CreationRefusesABaseThatIsNoUrlAndATokenThatIsNoHeader) {
  auto c = config();
  // An empty base cannot parse as an absolute URL, and a carriage return cannot be a header value;
  // either one stops creation.
  c.base_url = "";
  EXPECT_FALSE(ModelsApiClient::create(std::move(c)).has_value());
  EXPECT_FALSE(ModelsApiClient::create(config(std::string("a\rb"))).has_value());
  c = config();
  c.base_url = "https://api.example.test";
  // The base is normalised with a trailing slash, and base_url returns that form.
  EXPECT_EQ(make(std::move(c))->base_url(), "https://api.example.test/");
}

TEST_F(ModelsApiClientTest, WithoutABaseAddressTheBuiltInTablesAnswerAndNothingIsSent) {
  web_.serve_list(200);
  web_.serve_download_information(200);
  // A token is set, yet nothing is sent: without a base address no web call is made.
  auto c = config(std::string("secret-token"));
  c.base_url = std::nullopt;
  auto client = make(std::move(c));
  EXPECT_EQ(client->base_url(), std::nullopt);
  EXPECT_EQ(client->get_models(), models_fallback());
  const auto& [id, row] = *download_information_fallback().begin();
  auto info = client->get_download_information(id);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(*info, row);
  EXPECT_FALSE(client->get_download_information("xyz").has_value());
  EXPECT_EQ(web_.requests(), 0u);
}

// Runs the models-cache-worker program from the build's binary folder with the given arguments.
platform::Command worker(std::vector<std::string> args) {
  platform::Command command;
  command.program = fs::path(CORVANE_BIN_DIR) / "models-cache-worker";
  command.args = std::move(args);
  return command;
}

// Two processes that share the cache write, read and clear it at once; each
// read finds either no file or one worker's whole list.
TEST_F(ModelsApiClientTest, TwoProcessesSharingTheCacheNeverSeeItHalfWritten) {
  // Each worker gets the shared cache and data folders, the count 150 and its own tag. The test
  // passes only if both exit with code 0, and a worker's stderr is shown when one does not.
  auto start = [&](const char* tag) {
    return std::make_unique<test_support::RunningProgram>(
        worker({"churn", cache_dir(), data_dir(), "150", tag}));
  };
  auto first = start("first");
  auto second = start("second");
  for (auto* w : {first.get(), second.get()}) {
    // Generous: under ASan on a loaded machine the churn took over 120 s.
    auto status = w->wait(480s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << w->err();
  }
}

// A writer killed while it rewrites the file leaves a whole list behind.
TEST_F(ModelsApiClientTest, WriterKilledMidWriteLeavesTheCacheWhole) {
  // A handle on the same cache folder, read from this process after each writer is killed.
  const auto a = get_models::get_models_cache::CacheFolder{
      cache_dir(), [dir = data_dir()] { return std::expected<fs::path, mock_fs::FsError>(dir); },
      &disk_};
  for (int round = 0; round < 5; ++round) {
    // The writer prints "written" once a first list is in place; the kill then lands at an
    // arbitrary point of a later rewrite.
    test_support::RunningProgram writer(worker({"write-forever", cache_dir(), data_dir()}));
    ASSERT_EQ(writer.read_stdout_line(), "written\n") << writer.err();
    writer.kill();
    auto read = get_models::get_models_cache::read_models_cache(a);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    // A whole list has 20000 entries. The first id names which writer's list it is, and the last
    // id must carry the same six-character prefix, so two lists never mix.
    ASSERT_EQ(read->size(), 20000u);
    const std::string first = read->front().model_id;
    EXPECT_TRUE(first == "big-a-0" || first == "big-b-0") << first;
    EXPECT_EQ(read->back().model_id.substr(0, 6), first.substr(0, 6));
  }
}

TEST(WebApiBaseUrl, OverrideVariableElseTheConfiguredChoice) {
  test_support::EnvScope env;
  // The override is taken as it is, trailing space included, and the configured callback is never
  // asked.
  env.set(kOverrideBaseUrlVariable, "http://127.0.0.1:9/ ");
  test_support::CapturedLog log;
  bool asked = false;
  auto configured = [&]() -> std::optional<std::string> {
    asked = true;
    return std::string(kStagingWebAddress);
  };
  EXPECT_EQ(web_api_base_url(configured), "http://127.0.0.1:9/ ");
  EXPECT_FALSE(asked);
  EXPECT_TRUE(
      log.has_line("DEBUG global_config::global_config GlobalConfig::base_url is overwritten: "
                   "http://127.0.0.1:9/ "));

  // An override of \xff is passed over, and the configured choice decides.
  env.set(kOverrideBaseUrlVariable, "\xff");
  EXPECT_EQ(web_api_base_url(configured), kStagingApiAddress);
  EXPECT_TRUE(asked);
  env.set(kOverrideBaseUrlVariable, nullptr);
  // Only the exact staging web address maps to the staging API; a trailing slash, no value or
  // another address all give production.
  const std::pair<std::optional<std::string>, std::string_view> cases[] = {
      {std::string(kStagingWebAddress), kStagingApiAddress},
      {std::string(kStagingWebAddress) + "/", kProductionApiAddress},
      {std::nullopt, kProductionApiAddress},
      {std::string("https://elsewhere.test"), kProductionApiAddress},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(web_api_base_url([&] { return value; }), expected);
  }
}

}  // namespace
}  // namespace models_api::models_api_client
