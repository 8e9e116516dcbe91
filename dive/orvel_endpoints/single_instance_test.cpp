/*
 * Tests the single-instance helpers against the real file system or a fault-injecting one, in
 * temporary folders from ProgramFolders. It checks which texts reach a lock file name and which
 * port texts are accepted or refused. It checks which settings envelopes read_fat_settings takes.
 * It also checks that a port file never shows a partial write, either to a concurrent reader or
 * when a step of the write fails.
 */
#include "dive/orvel_endpoints/single_instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "base/test_support/faulty_file_system.h"
#include "base/test_support/temp_dir.h"
#include "dive/orvel_endpoints/program_test_support.h"

namespace orvel_endpoints {
namespace {

using test_support::write_file;
using testing::ProgramFolders;

TEST(LockFileName, CarriesTheModelHashOnlyWhenItIsEightHexCharacters) {
  const std::filesystem::path folder = "/c/4.240.0";
  EXPECT_EQ(lock_file_path(folder, "89ce67cd"), folder / "Corvane-dive-local.lock89ce67cd");
  EXPECT_EQ(lock_file_path(folder, "ABCDEF01"), folder / "Corvane-dive-local.lockABCDEF01");
  // The rejected cases are too short, too long, a non-hex letter, path separators of either kind,
  // and an inner space, and each one gives the bare base name.
  for (const char* text :
       {"", "89ce67c", "89ce67cd0", "89ce67cg", "../../x1", "/etc/pwd", "..\\..\\a", "89ce 67c"}) {
    EXPECT_EQ(lock_file_path(folder, text), folder / "Corvane-dive-local.lock") << text;
  }
}

TEST(PortReply, OnlyTheCompactPortObjectCounts) {
  EXPECT_EQ(port_reply_text(49152), R"({"port":49152})");
  EXPECT_EQ(port_of_reply(R"({"port":49152})"), 49152);
  // Whitespace around and inside the object is accepted because the text is parsed as JSON, not
  // matched.
  EXPECT_EQ(port_of_reply(R"( {"port": 65535} )"), 65535);
  for (const char* text :
       {"", "{", R"({"port":0})", R"({"port":65536})", R"({"port":-1})", R"({"port":"49152"})",
        R"({"port":49152,"x":1})", R"({"porT":1})", "49152", R"({"port":49152.0})", R"([49152])"}) {
    EXPECT_FALSE(port_of_reply(text).has_value()) << text;
  }
}

// A complete settings body. Its checksum and the disabled run flag are what the test checks
// directly.
constexpr const char* kSettingsBody =
    R"({"cpu_model": {"enable_power_saving_mode": false},
        "download": {"meta_data_base_url": "https://x.test", "model": {
          "modelId": "id-1", "uploadTime": "2021-05-25T15:38:00.000Z",
          "crc32OverFileWithoutHeaders": "ce94127b", "modelSize": "Small",
          "isProductionReady": true, "isManuallySelectable": false}},
        "tune": {"enable_power_saving_mode": false},
        "run": {"is_enabled": false, "omit_prefix_suggestions": false, "line_suggestions": false}})";

TEST(FatSettings, ReadsTheBodyOfAnObjectOrAnArrayOfTheBodyAlone) {
  ProgramFolders folders;
  const auto path = folders.root() / "s.json";
  auto read_text = [&](const std::string& text) {
    write_file(path, text);
    return read_fat_settings(path.string());
  };
  const std::string body = kSettingsBody;
  // The envelope with leading spaces and a trailing newline gives the reference value that every
  // accepted form must equal.
  auto object = read_text(R"(  {"kind": "LocalSettings", "version": 1, "body": )" + body + "}\n");
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(object->download.model.crc32_over_file_without_headers, "ce94127b");
  EXPECT_FALSE(object->run.is_enabled);

  // Only "body" is read: the other members may be anything, repeated keys
  // inside them included, and a body with no envelope members at all counts.
  for (const std::string& text : {
           "[" + body + "]",
           R"({"body": )" + body + "}",
           R"({"kind": 7, "version": "x", "version": [], "body": )" + body + "}",
           R"({"x": {"a": 1, "a": 2}, "body": )" + body + "}",
       }) {
    auto read = read_text(text);
    ASSERT_TRUE(read.has_value()) << text;
    EXPECT_EQ(*read, *object) << text;
  }

  // Refused forms include no body at all, an empty array, an array holding more than the body, a
  // repeated "body" key, an empty body object, trailing text after the object, the bare body with
  // no envelope, and invalid UTF-8.
  for (const std::string& text : {
           std::string(R"({"version": 1, "kind": "LocalSettings"})"),
           std::string("[]"),
           R"([1, "LocalSettings", )" + body + "]",
           "[" + body + ", " + body + "]",
           R"({"body": )" + body + R"(, "body": )" + body + "}",
           std::string(R"({"version": 1, "kind": "LocalSettings", "body": {}})"),
           R"({"body": )" + body + "} x",
           body,
           std::string("\xff\xfe"),
       }) {
    EXPECT_FALSE(read_text(text).has_value()) << text;
  }
  // A missing file and an absent path both give none, and nothing is reported.
  EXPECT_FALSE(read_fat_settings((folders.root() / "missing.json").string()).has_value());
  EXPECT_FALSE(read_fat_settings(std::nullopt).has_value());
}

TEST(PortFile, ReadersSeeTheOldContentNoFileOrTheWholeNewContent) {
  ProgramFolders folders;
  const auto path = folders.root() / "lock.data";
  ASSERT_TRUE(
      write_port_file(mock_fs::SystemFileSystem(), path, port_reply_text(50000)).has_value());
  std::atomic<bool> stop = false;
  std::atomic<int> bad = 0;
  std::thread reader([&] {
    while (!stop) {
      auto text = test_support::read_file(path);
      // An empty read counts as "no file" during the replace. Any other text that does not parse
      // as a port reply is counted as torn.
      if (!text.empty() && !port_of_reply(text)) ++bad;
    }
  });
  // 300 rewrites with changing ports give the reader many chances to catch a partial file.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(write_port_file(mock_fs::SystemFileSystem(), path,
                                port_reply_text(static_cast<uint16_t>(50000 + i))));
  }
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(clear_port_file(mock_fs::SystemFileSystem(), path).has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
  // A second clear, with the file already gone, still succeeds.
  EXPECT_TRUE(clear_port_file(mock_fs::SystemFileSystem(), path).has_value());
}

TEST(PortFile, AWriteThatFailsAtAnyStepLeavesTheOldPortInPlace) {
  using test_support::FsStep;
  const auto eio = std::make_error_code(std::errc::io_error);
  // Each entry arms one fault: a failing write, a short write, a failing sync, and a failing
  // rename.
  const std::vector<std::function<void(test_support::FaultyFileSystem&)>> faults = {
      [&](auto& fs) { fs.fail(FsStep::Write, 1, eio); },
      [&](auto& fs) { fs.short_write(1, 4); },
      [&](auto& fs) { fs.fail(FsStep::Sync, 1, eio); },
      [&](auto& fs) { fs.fail(FsStep::Rename, 1, eio); },
  };
  for (std::size_t i = 0; i < faults.size(); ++i) {
    SCOPED_TRACE(i);
    ProgramFolders folders;
    const auto path = folders.root() / "lock.data";
    test_support::FaultyFileSystem fs;
    // The first write is made before the fault is armed, so it must succeed and set the old
    // content, port 50000.
    ASSERT_TRUE(write_port_file(fs, path, port_reply_text(50000)).has_value());
    faults[i](fs);
    EXPECT_FALSE(write_port_file(fs, path, port_reply_text(50001)).has_value());
    // After the failed write the file must still read as the old port.
    EXPECT_EQ(port_of_reply(test_support::read_file(path)), 50000);
  }
}

}  // namespace
}  // namespace orvel_endpoints
