/*
 * Tests the properties store: the stored form of version properties and which inputs decode, how
 * the three groups are prefixed and ordered when gathered, and how recording creates or extends
 * the version object. It also checks that two processes recording at once lose no entry, that a
 * lock held elsewhere bounds the wait, and the observer's name, kind filter and providers. The
 * Properties fixture builds on the storage fixture and creates the defaults folder beforehand.
 */
#include "shared/defaults/properties.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>

#include "base/json/writer.h"
#include "base/locking/named_lock.h"
#include "base/platform/file_lock.h"
#include "base/test_support/hang_guard.h"
#include "shared/defaults/testing/storage_fixture.h"

namespace defaults {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::StartsWith;

class Properties : public testing::StorageFixture {
 protected:
  void SetUp() override {
    StorageFixture::SetUp();
    fs::create_directories(defaults_folder());
  }
  // Named for version 4.240.0, which these tests take to be the store's default version.
  fs::path version_file() const { return prefs_file("version_4.240.0_properties"); }
  fs::path global_file() const { return prefs_file(kGlobalPropertiesName); }
  // The properties as (key, text) pairs.
  std::vector<std::pair<std::string, std::string>> gathered(PropertiesStore& store) {
    analytics_event::PropertyMap map;
    store.load_persisted_properties(map);
    std::vector<std::pair<std::string, std::string>> out;
    // Each value is read as text; every property gathered here is a string.
    for (const auto& [key, value] : map) out.emplace_back(key, value.get<std::string>());
    return out;
  }
};

TEST(VersionPropertiesForm, IsWrittenVersionFirstAndCompact) {
  VersionProperties record{"4.240.0", {{"has_g_c_file", "true"}}};
  EXPECT_EQ(json::write_compact(record.to_json()),
            R"({"version":"4.240.0","properties":{"has_g_c_file":"true"}})");
  VersionProperties escaped{"4.240.0", {{"q\"\\", "line\n\x01\xc3\xa9"}}};
  EXPECT_EQ(json::write_compact(escaped.to_json()),
            "{\"version\":\"4.240.0\",\"properties\":{\"q\\\"\\\\\":\"line\\n\\u0001\xc3\xa9\"}}");
}

TEST(VersionPropertiesForm, DecodesObjectAndPositionalFormsOrRefuses) {
  struct Case {
    std::string_view text;
    std::optional<VersionProperties> read;
    std::string_view error;
  };
  const VersionProperties a{"4.240.0", {{"a", "1"}}};
  // Member order and unknown members do not matter, and a two-element array is read by position. A
  // key repeated inside properties keeps its last value, but a repeated record field is refused.
  const Case cases[] = {
      {R"({"version":"4.240.0","properties":{"a":"1"}})", a, ""},
      {R"({"properties":{"a":"1"},"version":"4.240.0","x":[1,{}]})", a, ""},
      {R"(["4.240.0",{"a":"1"}])", a, ""},
      {R"({"version":"4.240.0","properties":{"a":"0","a":"1"}})", a, ""},
      {R"(["4.240.0"])", {}, "invalid length 1, expected struct VersionProperties with 2 elements"},
      {R"(["4.240.0",{},1])",
       {},
       "invalid length 3, expected struct VersionProperties with 2 elements"},
      {R"({"version":"4.240.0"})", {}, "missing field `properties`"},
      {R"({})", {}, "missing field `version`"},
      {R"({"version":"4.240.0","version":"4.240.0","properties":{}})",
       {},
       "duplicate field `version`"},
      {R"({"version":"4.240.0","properties":7})", {}, "invalid type: integer `7`, expected a map"},
      {R"({"version":"4.240.0","properties":{"a":null}})",
       {},
       "invalid type: null, expected a string"},
      {R"({"version":4,"properties":{}})", {}, "invalid type: integer `4`, expected a string"},
      {R"("4.240.0")", {}, "invalid type: string \"4.240.0\", expected struct VersionProperties"},
  };
  for (const auto& c : cases) {
    auto read = testing::decode_stored<VersionProperties>(c.text);
    if (c.read) {
      EXPECT_EQ(read, *c.read) << c.text;
    } else {
      EXPECT_EQ(read, std::unexpected(std::string(c.error))) << c.text;
    }
  }
}

TEST_F(Properties, NothingStoredAddsNothingAndLogsNothing) {
  PropertiesStore store;
  // With no files nothing is gathered and nothing is logged, since a missing file is never logged.
  EXPECT_THAT(gathered(store), IsEmpty());
  EXPECT_THAT(log_.records(), IsEmpty());
}

TEST_F(Properties, TheThreeGroupsArePrefixedAndLaterGroupsWin) {
  PropertiesStore store;
  store.set_session_property("x", "session");
  store.set_session_property("y", "first");
  // Setting a key again replaces its value.
  store.set_session_property("y", "session");
  test_support::write_file(version_file(),
                           R"({"properties":{"x":"version"},"version":"4.240.0","more":[1]})");
  test_support::write_file(global_file(), R"({"session_x":"global","g":"1"})");
  analytics_event::PropertyMap map;
  // This event key is overwritten by the global key of the same name.
  map.insert("g", "event's own");
  store.load_persisted_properties(map);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, value] : map) out.emplace_back(key, value.get<std::string>());
  // session_x from the global object wins over the session entry, because globals are inserted
  // last.
  EXPECT_THAT(out, ElementsAre(Pair("g", "1"), Pair("session_x", "global"),
                               Pair("session_y", "session"), Pair("version_x", "version")));
}

TEST_F(Properties, AnObjectOfAnotherVersionOrUnreadableAddsNothing) {
  PropertiesStore store;
  // A record of another version decodes without error, so it is skipped without a log line.
  test_support::write_file(version_file(), R"({"version":"4.239.0","properties":{"a":"1"}})");
  EXPECT_THAT(gathered(store), IsEmpty());
  EXPECT_THAT(log_.records(), IsEmpty());

  // A properties member of the wrong type makes only the version object unreadable; it is warned
  // about once, and the global object still adds its key.
  test_support::write_file(version_file(), R"({"version":"4.240.0","properties":5})");
  test_support::write_file(global_file(), R"({"g":"1"})");
  EXPECT_THAT(gathered(store), ElementsAre(Pair("g", "1")));
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_THAT(warnings()[0], StartsWith("Error parsing json file: "));
}

TEST_F(Properties, RecordingCreatesTheObjectOrExtendsItAsItIs) {
  PropertiesStore store;
  // With no file yet, a record of the store's version is created.
  store.record_version_property("has_g_c_file", "true");
  EXPECT_EQ(test_support::read_file(version_file()),
            R"({"version":"4.240.0","properties":{"has_g_c_file":"true"}})");

  // Whatever its version says, the record read is extended without other change.
  test_support::write_file(version_file(), R"({"version":"4.0.0","properties":{"b":"2"}})");
  store.record_version_property("a", "1");
  EXPECT_EQ(test_support::read_file(version_file()),
            R"({"version":"4.0.0","properties":{"a":"1","b":"2"}})");

  // An unreadable object starts afresh.
  test_support::write_file(version_file(), "{");
  // "{" cannot be parsed, so the stored version 4.0.0 and the entry b are lost.
  store.record_version_property("a", "1");
  EXPECT_EQ(test_support::read_file(version_file()),
            R"({"version":"4.240.0","properties":{"a":"1"}})");
}

// Two engine processes (one per model) record properties at the same time:
// the named lock around each read-modify-write keeps every entry.
TEST_F(Properties, TwoProcessesRecordingAtOnceLoseNothing) {
  constexpr int kEach = 40;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (char who : {'a', 'b'}) {
    pid_t pid = fork();
    if (pid == 0) {
      close(go[1]);
      char c;
      (void)!read(go[0], &c, 1);  // both start together
      PropertiesStore store;
      // Keys a0 to a39 and b0 to b39 are all distinct, so 80 entries remain only if no
      // read-modify-write overwrote another's.
      for (int i = 0; i < kEach; ++i) store.record_version_property(who + std::to_string(i), "1");
      _exit(0);
    }
    children.push_back(pid);
  }
  close(go[0]);
  close(go[1]);  // end of file releases both readers
  for (pid_t pid : children) {
    int status = 0;
    // Each child must exit with code 0, showing that all its records returned.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto record = read_stored_object<VersionProperties>(object_storage_location(),
                                                      "version_4.240.0_properties");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->properties.size(), 2u * kEach);
}

// Another process holds the named lock and never lets go (a start stopped in
// a debugger): a record waits a bounded time, then drops its write with one
// line naming the lock file; while the lock stays held, later records only
// try it, and once it is free they write again.
TEST_F(Properties, ALockHeldElsewhereBoundsTheWaitThenTheWriteIsDropped) {
  fs::path lock_path = version_file();
  lock_path += ".lock";
  auto held = platform::LockFile::open(lock_path);
  ASSERT_TRUE(held.has_value());
  // The test itself holds the lock on the very file the store will try, standing in for the other
  // process.
  ASSERT_TRUE(held->lock_exclusive(true).has_value());
  PropertiesStore store;
  const auto wait = std::chrono::milliseconds(kVersionLockWaitMilliseconds);
  // How long one record took; none when it did not end within a bound far
  // beyond the wait (the lock is then let go, so that the test ends).
  auto timed_record = [&](const std::string& key) -> std::optional<std::chrono::nanoseconds> {
    const auto started = std::chrono::steady_clock::now();
    auto done = std::async(std::launch::async,
                           [&store, key] { store.record_version_property(key, "true"); });
    if (done.wait_for(wait + test_support::kHangGuard) != std::future_status::ready) {
      (void)held->unlock();
      return std::nullopt;
    }
    return std::chrono::steady_clock::now() - started;
  };
  auto lines = [&] { return log_.messages(logging::Level::Warn, "defaults::properties"); };

  auto first = timed_record("has_g_c_file");
  ASSERT_TRUE(first) << "the record waited without bound";
  // The first record waited at least the full 3000 ms before giving up.
  EXPECT_GE(*first, wait);
  // The write was dropped, so the object was never created.
  EXPECT_FALSE(fs::exists(version_file()));
  const std::string line = "The lock file " + locking::quoted(lock_path) +
                           " is still held after 3000 ms; the version property "
                           "\"has_g_c_file\" is not recorded";
  EXPECT_THAT(lines(), ElementsAre(line));

  auto second = timed_record("has_g_c_file");
  ASSERT_TRUE(second);
  // After a timeout, the next record only tries the lock and returns well before the wait.
  EXPECT_LT(*second, wait);
  EXPECT_FALSE(fs::exists(version_file()));
  // No second line while the lock stays held.
  EXPECT_EQ(lines().size(), 1u);

  ASSERT_TRUE(held->unlock().has_value());
  // Once the lock is released, the record writes, clears the timed-out state and logs nothing new.
  ASSERT_TRUE(timed_record("has_g_c_file"));
  EXPECT_EQ(test_support::read_file(version_file()),
            R"({"version":"4.240.0","properties":{"has_g_c_file":"true"}})");
  EXPECT_EQ(lines().size(), 1u);
}

TEST(PropertiesObserver, AcceptsHeartbeatOnlyAndItsSecondProviderAddsNothing) {
  auto observer = properties_observer();
  EXPECT_EQ(observer->name(), "properties-observer");
  EXPECT_TRUE(observer->accepts("heartbeat"));
  EXPECT_FALSE(observer->accepts("Heartbeat"));
  // The kind filter refuses "wildcard"; whether wildcard gatherings reach this observer is decided
  // by the analytics layer.
  EXPECT_FALSE(observer->accepts("wildcard"));
  EXPECT_FALSE(observer->accepts(""));
  analytics_event::PropertyMap map;
  // The second provider ignores both maps and adds nothing.
  observer->obfuscated_properties_provider()->add_properties(map, {});
  EXPECT_TRUE(map.empty());
}

TEST_F(Properties, TheProcessStoreFeedsTheObserversProvider) {
  // These calls go through the process-wide store, whose session entries stay for the rest of the
  // test process.
  set_session_property("did_recover_install_time", "false");
  record_version_property("has_g_c_file", "true");
  analytics_event::PropertyMap map;
  properties_observer()->properties_provider()->add_properties(map, {});
  EXPECT_EQ(map.find("session_did_recover_install_time")->get<std::string>(), "false");
  EXPECT_EQ(map.find("version_has_g_c_file")->get<std::string>(), "true");
}

}  // namespace
}  // namespace defaults
