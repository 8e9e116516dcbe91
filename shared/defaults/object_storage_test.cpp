/*
 * Tests the object storage: how names become safe file names, where each storage puts its files,
 * how a read tells a missing file from a faulty one, that a write replaces a file whole even while
 * another process reads it, and that the root folder is chosen once per process. Most tests use
 * the storage fixture, whose roaming folder holds the objects because this process first used a
 * storage while CORVANE_DATA_LOCATION was unset. RootChoice runs each case in a newly started
 * child, so that the first use happens inside the case.
 */
#include "shared/defaults/object_storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/json/writer.h"
#include "base/test_support/temp_dir.h"
#include "shared/defaults/testing/storage_fixture.h"

namespace defaults {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// CORVANE_DATA_LOCATION is unset when the test process first uses a storage,
// so the objects live under Drevix/Corvane in the roaming folder.
using ObjectStorageTest = testing::StorageFixture;

using StringMap = std::map<std::string, std::string>;

TEST(SanitizePathComponent, KeepsSafeCharactersAndNumbersTheRest) {
  struct Case {
    std::string_view in, out;
  };
  // Each case follows one rule. Only a leading full stop is numbered, so ".." keeps its second
  // one. A multi-byte character gives one group holding its code point, not one group per byte.
  // Characters outside the safe set, such as the separators "/" and "\", are numbered wherever
  // they appear.
  const Case cases[] = {
      {"com.corvane.data", "com.corvane.data"},
      {"install_time", "install_time"},
      {"global_properties", "global_properties"},
      {"version_4.240.0_properties", "version_4.240.0_properties"},
      {"A-z 0_9", "A-z 0_9"},
      {".config", ",46,config"},
      {"..", ",46,."},
      {"a/b", "a,47,b"},
      {"a\\b", "a,92,b"},
      {"\xc3\xa9", ",233,"},
      {"x\xc3\xa9.", "x,233,."},
      {"\xf0\x9f\x99\x82", ",128578,"},
      {"a:b*c", "a,58,b,42,c"},
      {"tab\t", "tab,9,"},
      {"", ""},
  };
  // The input is streamed with each failure so that the failing case can be told apart from the
  // others.
  for (const auto& c : cases) EXPECT_EQ(sanitize_path_component(c.in), c.out) << c.in;
}

TEST_F(ObjectStorageTest, PathsOfTheTwoStorages) {
  // The preference storage adds its namespace folder and its suffix. The install time storage has
  // no suffix, so its file name is the bare object name.
  EXPECT_EQ(object_file_path(object_storage_location(), "global_properties").value(),
            defaults_folder() / "global_properties.prefs.json");
  EXPECT_EQ(object_file_path(install_time_storage(), "install_time").value(),
            app_folder() / "com.corvane.data" / "install_time");
  // A name that starts with a full stop cannot hide the file.
  EXPECT_EQ(object_file_path(object_storage_location(), ".x").value(),
            defaults_folder() / ",46,x.prefs.json");
  // The root is created, the namespace folder only by a write.
  EXPECT_TRUE(fs::is_directory(app_folder()));
  // Asking for the path created the root as a side effect, but the namespace folder stays absent
  // until store_object_text makes it.
  EXPECT_FALSE(fs::exists(defaults_folder()));
}

TEST_F(ObjectStorageTest, NoApplicationRootFailsWithItsText) {
  ObjectStorage nameless = object_storage_location();
  // With no app name there is no application root, so every entry point below meets the NoAppDir
  // case.
  nameless.app_name.clear();
  auto path = object_file_path(nameless, "x");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().text(), "Failed to get app directory");
  // The read returns nothing and logs one warning that quotes the error text, while the path and
  // the write return the error itself.
  EXPECT_FALSE(read_stored_object<StringMap>(nameless, "x"));
  EXPECT_THAT(warnings(),
              ElementsAre("had an error deserializing object Failed to get app directory"));
  EXPECT_EQ(store_object_text(nameless, "x", "{}").error().text(), "Failed to get app directory");

  // A known folder that cannot be created below.
  spoil_roaming_folder();
  // Once the fixture has spoiled the roaming folder, the root cannot be created below it, so even
  // the default storage gets no path.
  EXPECT_FALSE(object_file_path(object_storage_location(), "x"));
}

TEST_F(ObjectStorageTest, ReadingTellsMissingFromFaultyFiles) {
  const auto storage = object_storage_location();
  fs::create_directories(defaults_folder());
  const fs::path file = defaults_folder() / "global_properties.prefs.json";

  // The folder exists but the file does not; the read is absent and, unlike any faulty file, logs
  // nothing at all.
  EXPECT_FALSE(read_stored_object<StringMap>(storage, "global_properties"));
  EXPECT_THAT(log_.records(), IsEmpty());

  struct Case {
    std::string_view text;
    std::optional<StringMap> read;
    std::string_view warning;
  };
  // Whitespace around the one value is accepted but text after it is not. A key given twice keeps
  // its later value. A wrong value type or a top-level array refuses the whole object.
  const Case cases[] = {
      {"", std::nullopt, "Error parsing json file: EOF while parsing a value at line 1 column 0"},
      {"{\"a\":\"1\"} x", std::nullopt,
       "Error parsing json file: trailing characters at line 1 column 11"},
      {" \n{\"a\":\"1\"}  \n\n", StringMap{{"a", "1"}}, ""},
      {"{\"a\":\"1\",\"a\":\"2\"}", StringMap{{"a", "2"}}, ""},
      {"{\"a\":1}", std::nullopt,
       "Error parsing json file: invalid type: integer `1`, expected a string at line 1 column 6"},
      {"[\"a\"]", std::nullopt, "Error parsing json file: invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    // Cleared for each case so that warnings() holds only this case's lines.
    log_.clear();
    test_support::write_file(file, c.text);
    EXPECT_EQ(read_stored_object<StringMap>(storage, "global_properties"), c.read) << c.text;
    if (c.warning.empty()) {
      EXPECT_THAT(warnings(), IsEmpty()) << c.text;
    } else {
      ASSERT_EQ(warnings().size(), 1u) << c.text;
      // Only the start of the single warning is compared with the expected text.
      EXPECT_THAT(warnings()[0], StartsWith(std::string(c.warning))) << c.text;
    }
  }
}

TEST_F(ObjectStorageTest, AnObjectThatCannotBeReadIsWarnedSayingWhatIsThere) {
  // A FIFO is refused at once, without waiting for a writer.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"global_properties", "Is a directory (os error 21)"},
      {"version_4.240.0_properties", "is a FIFO, not a regular file"},
  };
  // A folder and a FIFO stand at the two object paths. Both exist, so unlike a missing file each
  // read is warned about, with the file system's own text.
  fs::create_directories(prefs_file(cases[0].first));
  test_support::make_fifo(prefs_file(cases[1].first));
  for (const auto& [name, text] : cases) {
    log_.clear();
    EXPECT_FALSE(read_stored_object<StringMap>(object_storage_location(), name)) << name;
    EXPECT_THAT(warnings(), ElementsAre("Error parsing json file: " + text)) << name;
  }
}

TEST_F(ObjectStorageTest, WritingCreatesTheNamespaceAndReplacesTheFileWhole) {
  // The defaults folder does not exist yet; the write creates it. The compact text keeps the
  // members in the order b, a, as given.
  ASSERT_TRUE(
      store_object("version_4.240.0_properties", json::Value::parse(R"({"b":1,"a":[true]})")));
  const fs::path file = defaults_folder() / "version_4.240.0_properties.prefs.json";
  EXPECT_EQ(test_support::read_file(file), R"({"b":1,"a":[true]})");
  // A shorter plain string replaces the whole object, and nothing of the longer old text is left
  // over.
  ASSERT_TRUE(store_object("version_4.240.0_properties", json::Value("x")));
  EXPECT_EQ(test_support::read_file(file), R"("x")");
  // Nothing but the object is left behind in the folder.
  std::vector<std::string> names;
  // Only one entry may appear, so the temporary file used for the replacement must have been
  // renamed away rather than left beside the object.
  for (const auto& entry : fs::directory_iterator(defaults_folder()))
    names.push_back(entry.path().filename());
  EXPECT_THAT(names, ElementsAre("version_4.240.0_properties.prefs.json"));
}

// Another engine process rewrites an object while this one reads it: the
// reader meets the old object or the new one, never an empty or partial file.
TEST_F(ObjectStorageTest, AReaderInAnotherProcessNeverMeetsAHalfWrittenObject) {
  const auto storage = object_storage_location();
  // Both texts hold 2000 members and differ only in their values, so a read is whole only when it
  // decodes to exactly 2000 entries.
  auto big = [](char c) {
    json::Value object = json::Value::object();
    for (int i = 0; i < 2000; ++i) object["key" + std::to_string(i)] = std::string(40, c);
    return json::write_compact(object);
  };
  const std::string a = big('a');
  const std::string b = big('b');
  // The object already holds a whole value before the writer starts, so a reader never meets a
  // missing file.
  ASSERT_TRUE(store_object_text(storage, "global_properties", a));

  // The pipe makes the parent start reading only after the child's first write has finished.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t writer = fork();
  if (writer == 0) {
    close(ready[0]);
    for (int i = 0; i < 100; ++i) {
      // The child alternates between b and a, and exits with code 2 on any failed write so that
      // the parent can see it.
      if (!store_object_text(storage, "global_properties", i % 2 ? a : b)) _exit(2);
      // One byte is sent after the first write; the (void)! discards the result of write.
      if (i == 0) (void)!write(ready[1], "w", 1);
    }
    _exit(0);
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  int reads = 0;
  int failures = 0;
  int status = 0;
  // Reads go on while the child runs; waitpid with WNOHANG returns 0 until the child has exited,
  // and then fills status.
  while (waitpid(writer, &status, WNOHANG) == 0) {
    auto read = read_stored_object<StringMap>(storage, "global_properties");
    ++reads;
    // A torn or empty file would either fail to decode or give a different count.
    if (!read || read->size() != 2000) ++failures;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(failures, 0) << "of " << reads << " reads";
  // A failed parse would also have left a warning, so an empty list confirms that every read was
  // clean.
  EXPECT_THAT(warnings(), IsEmpty());
}

// The choice of root is made once per process, so each case runs in a child
// started afresh (not forked from this process, which has chosen already).
class RootChoice : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary again for each EXPECT_EXIT, so the child has not yet
  // chosen a root, which a fork of this process would already have done.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  test_support::TempDir temp_{"root_choice"};
};

TEST_F(RootChoice, TheDataLocationMovesTheObjectsWhenSetAtTheFirstUse) {
  const fs::path roaming = temp_ / "roaming";
  const fs::path data = temp_ / "data";
  EXPECT_EXIT(
      {
        setenv("XDG_CONFIG_HOME", roaming.c_str(), 1);
        setenv("CORVANE_DATA_LOCATION", data.c_str(), 1);
        auto path = object_file_path(object_storage_location(), "global_properties");
        bool ok = path == data / "Corvane" / "defaults" / "global_properties.prefs.json";
        // The decision holds when the variable goes away: the data folder,
        // resolved anew, is now the roaming one, still without "Drevix".
        unsetenv("CORVANE_DATA_LOCATION");
        path = object_file_path(install_time_storage(), "install_time");
        ok = ok && path == roaming / "Corvane" / "com.corvane.data" / "install_time";
        test_support::leave_child(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RootChoice, AnEmptyOrLateDataLocationLeavesTheRoamingFolder) {
  const fs::path roaming = temp_ / "roaming";
  const fs::path expected = roaming / "Drevix" / "Corvane" / "defaults" / "x.prefs.json";
  EXPECT_EXIT(
      {
        setenv("XDG_CONFIG_HOME", roaming.c_str(), 1);
        setenv("CORVANE_DATA_LOCATION", "", 1);
        bool ok = object_file_path(object_storage_location(), "x") == expected;
        setenv("CORVANE_DATA_LOCATION", (roaming / "late").c_str(), 1);
        ok = ok && object_file_path(object_storage_location(), "x") == expected;
        test_support::leave_child(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The same check with the variable unset rather than empty.
  EXPECT_EXIT(
      {
        setenv("XDG_CONFIG_HOME", roaming.c_str(), 1);
        unsetenv("CORVANE_DATA_LOCATION");
        bool ok = object_file_path(object_storage_location(), "x") == expected;
        setenv("CORVANE_DATA_LOCATION", (roaming / "late").c_str(), 1);
        ok = ok && object_file_path(object_storage_location(), "x") == expected;
        test_support::leave_child(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace defaults
