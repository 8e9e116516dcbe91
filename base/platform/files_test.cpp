#include "base/platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "base/platform/file_lock.h"
#include "base/platform/os_error.h"
#include "base/platform/process_info.h"
#include "base/test_support/fifo.h"
#include "base/test_support/hang_guard.h"
#include "base/test_support/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  static void put(const fs::path& p, const std::string& text) { test_support::write_file(p, text); }
  static std::string get(const fs::path& p) { return test_support::read_file(p); }

  test_support::TempDir temp_{"platform_files"};
  const fs::path& dir_ = temp_.path();
};

TEST_F(FilesTest, RenameRefusesAnExistingTargetUnlessAskedToReplace) {
  put(dir_ / "a", "A");
  put(dir_ / "b", "B");
  auto refused = rename_write_through(dir_ / "a", dir_ / "b", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::file_exists);
  EXPECT_EQ(get(dir_ / "a"), "A");
  EXPECT_EQ(get(dir_ / "b"), "B");

  ASSERT_TRUE(rename_write_through(dir_ / "a", dir_ / "b", true));
  EXPECT_FALSE(fs::exists(dir_ / "a"));
  EXPECT_EQ(get(dir_ / "b"), "A");

  ASSERT_TRUE(rename_write_through(dir_ / "b", dir_ / "c", false));
  EXPECT_EQ(get(dir_ / "c"), "A");
}

TEST_F(FilesTest, CopyReplacesTheTargetAndKeepsTheSourceAndItsMode) {
  put(dir_ / "src", "short");
  put(dir_ / "dst", "a much longer old content");
  fs::permissions(dir_ / "src", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(copy_file_replacing(dir_ / "src", dir_ / "dst"));
  EXPECT_EQ(get(dir_ / "dst"), "short");
  EXPECT_EQ(get(dir_ / "src"), "short");
  EXPECT_EQ(fs::status(dir_ / "dst").permissions(), fs::status(dir_ / "src").permissions());
  auto missing = copy_file_replacing(dir_ / "missing", dir_ / "dst2");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_not_found(missing.error()));
  EXPECT_FALSE(fs::exists(dir_ / "dst2"));
}

TEST_F(FilesTest, OpenModesCreateTruncateAppendAndRefuseAsDocumented) {
  auto absent = File::open(dir_ / "f", OpenMode::WriteExisting);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(is_not_found(absent.error()));
  EXPECT_FALSE(fs::exists(dir_ / "f"));

  auto created = File::open(dir_ / "f", OpenMode::CreateNew);
  ASSERT_TRUE(created);
  ASSERT_TRUE(created->write_all(std::as_bytes(std::span("hello", 5))));
  ASSERT_TRUE(created->sync());
  ASSERT_TRUE(created->close());
  EXPECT_EQ(File::open(dir_ / "f", OpenMode::CreateNew).error(), std::errc::file_exists);

  auto appended = File::open(dir_ / "f", OpenMode::Append);
  ASSERT_TRUE(appended->write_all(std::as_bytes(std::span("!", 1))));
  appended->close();
  EXPECT_EQ(get(dir_ / "f"), "hello!");

  auto shared = File::open(dir_ / "f", OpenMode::WriteShared);
  ASSERT_TRUE(shared);
  shared->close();
  EXPECT_EQ(get(dir_ / "f"), "hello!");

  auto reader = File::open(dir_ / "f", OpenMode::Read);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->read_all().value(), "hello!");
  EXPECT_TRUE(reader->modification_time().has_value());
  EXPECT_TRUE(fcntl(reader->native_handle(), F_GETFD) & FD_CLOEXEC);
}

// What an open gave: its error, or what is wrong with the descriptor it got.
struct Opened {
  std::error_code error;
  bool left_non_blocking = false;
  bool inherited_by_children = false;
  // What a read through it gave.
  std::string read;
};

template <typename T>
Opened outcome(const std::expected<T, std::error_code>& opened, int fd) {
  Opened got;
  if (!opened) {
    got.error = opened.error();
    return got;
  }
  got.left_non_blocking = (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
  got.inherited_by_children = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0;
  return got;
}

// A lock file shows no descriptor; it is opened by File::open.
Opened outcome(const std::expected<LockFile, FileLockError>& opened) {
  Opened got;
  if (!opened) got.error = opened.error().code;
  return got;
}

void make_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.native().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

// Every way to open a file against every kind of thing a path can name. The
// program's own files: only a regular file opens, no open waits, and a
// refusal names what is there. A FIFO that no process holds open is where an
// open that may wait would wait for ever. A path the user named opens as the
// user means it: a FIFO whose other end a thread of the test holds passes
// its bytes, and only a folder is refused. Each open runs on a thread of its
// own, and the bound is far above the microseconds an open takes.
TEST(OpenKinds, OnlyARegularFileOpensAndNoOpenWaits) {
  using namespace std::chrono_literals;
  using Way = std::function<Opened(const fs::path&)>;
  const auto file = [](OpenMode mode) -> Way {
    return [mode](const fs::path& p) {
      auto f = File::open(p, mode);
      return outcome(f, f ? f->native_handle() : -1);
    };
  };
  // Opens a path the user named, then reads it whole or writes "text".
  const auto user_path = [](OpenMode mode) -> Way {
    return [mode](const fs::path& p) {
      auto f = File::open_user_path(p, mode);
      Opened got = outcome(f, f ? f->native_handle() : -1);
      if (!f) return got;
      if (mode == OpenMode::Read) {
        got.read = f->read_all().value_or("<read failed>");
      } else if (auto written = f->write_all(std::as_bytes(std::span("text", 4))); !written) {
        got.error = written.error();
      }
      return got;
    };
  };
  const std::error_code ok, fifo(FileErrc::is_fifo), socket(FileErrc::is_socket),
      device(FileErrc::is_character_device), folder(EISDIR, std::system_category()),
      exists(EEXIST, std::system_category()), not_folder(ENOTDIR, std::system_category()),
      no_device(ENXIO, std::system_category());
  constexpr std::size_t kKinds = 5;
  const std::array<const char*, kKinds> kinds = {"regular", "fifo", "folder", "socket", "device"};
  const std::array<std::error_code, kKinds> only_regular = {ok, fifo, folder, socket, device};
  // A socket cannot be opened as a file at all: the system's own answer.
  const std::array<std::error_code, kKinds> all_but_a_folder = {ok, ok, folder, no_device, ok};
  // What holds the FIFO's other end: nothing, or a thread of the test.
  enum class FifoEnd { None, Writer, Reader };
  struct Row {
    const char* way;
    Way open;
    std::array<std::error_code, kKinds> expected;
    FifoEnd fifo_end = FifoEnd::None;
  };
  const std::vector<Row> rows = {
      {"Read", file(OpenMode::Read), only_regular},
      {"WriteExisting", file(OpenMode::WriteExisting), only_regular},
      {"CreateTruncate", file(OpenMode::CreateTruncate), only_regular},
      // Never opens what is there.
      {"CreateNew", file(OpenMode::CreateNew), {exists, exists, exists, exists, exists}},
      {"Append", file(OpenMode::Append), only_regular},
      {"WriteShared", file(OpenMode::WriteShared), only_regular},
      {"read stream",
       [](const fs::path& p) {
         auto stream = open_read_stream(p);
         Opened got = outcome(stream, stream ? ::fileno(*stream) : -1);
         if (stream) std::fclose(*stream);
         return got;
       },
       only_regular},
      {"lock file", [](const fs::path& p) { return outcome(LockFile::open(p)); }, only_regular},
      {"lock probe", [](const fs::path& p) { return outcome(LockFile::open_existing(p)); },
       only_regular},
      // A folder locked as a whole is opened on purpose.
      {"folder lock",
       [](const fs::path& p) { return outcome(LockFile::open_folder(p)); },
       {not_folder, not_folder, ok, not_folder, not_folder}},
      {"user path Read", user_path(OpenMode::Read), all_but_a_folder, FifoEnd::Writer},
      {"user path Append", user_path(OpenMode::Append), all_but_a_folder, FifoEnd::Reader},
  };

  std::vector<std::unique_ptr<test_support::TempDir>> dirs;
  std::vector<std::unique_ptr<test_support::FifoWriter>> writers;
  std::vector<std::unique_ptr<test_support::FifoReader>> readers(rows.size());
  std::vector<std::array<std::future<Opened>, kKinds>> pending;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    auto& dir = *dirs.emplace_back(std::make_unique<test_support::TempDir>("platform_open"));
    test_support::write_file(dir / "regular", "text");
    switch (row.fifo_end) {
      case FifoEnd::None: test_support::make_fifo(dir / "fifo"); break;
      case FifoEnd::Writer:
        writers.push_back(std::make_unique<test_support::FifoWriter>(dir / "fifo", "text"));
        break;
      case FifoEnd::Reader:
        readers[r] = std::make_unique<test_support::FifoReader>(dir / "fifo");
        break;
    }
    fs::create_directory(dir / "folder");
    make_socket(dir / "socket");
    const std::array<fs::path, kKinds> paths = {dir / "regular", dir / "fifo", dir / "folder",
                                                dir / "socket", "/dev/null"};
    auto& futures = pending.emplace_back();
    for (std::size_t k = 0; k < kKinds; ++k) {
      std::promise<Opened> done;
      futures[k] = done.get_future();
      // Detached: an open that waits on the FIFO must not hold up the test.
      std::thread([open = row.open, path = paths[k], done = std::move(done)]() mutable {
        done.set_value(open(path));
      }).detach();
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + test_support::kHangGuard;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t k = 0; k < kKinds; ++k) {
      const std::string cell = std::string(rows[r].way) + " of a " + kinds[k];
      if (pending[r][k].wait_until(deadline) != std::future_status::ready) {
        ADD_FAILURE() << cell << " did not return within the bound";
        continue;
      }
      const Opened got = pending[r][k].get();
      EXPECT_EQ(got.error, rows[r].expected[k]) << cell << ": " << got.error.message();
      EXPECT_FALSE(got.left_non_blocking) << cell;
      EXPECT_FALSE(got.inherited_by_children) << cell;
      // The bytes pass through the FIFO as through the file.
      if (rows[r].fifo_end == FifoEnd::Writer && k < 2) {
        EXPECT_EQ(got.read, "text") << cell;
      }
    }
    if (readers[r]) {
      EXPECT_TRUE(readers[r]->wait_for("text")) << rows[r].way << ": " << readers[r]->received();
    }
  }
  // Callers must not take a refused file for a missing one.
  for (const std::error_code& refused :
       {fifo, socket, device, folder, no_device, std::error_code(FileErrc::is_block_device),
        std::error_code(FileErrc::is_other_kind)}) {
    EXPECT_FALSE(is_not_found(refused)) << refused.message();
    EXPECT_TRUE(is_not_a_regular_file(refused)) << refused.message();
  }
  EXPECT_FALSE(is_not_a_regular_file(FileErrc::write_zero));
}

TEST_F(FilesTest, RemoveFileNeverRemovesAFolderAndNotFoundCoversMissingFolders) {
  fs::create_directory(dir_ / "sub");
  EXPECT_FALSE(remove_file(dir_ / "sub"));
  EXPECT_TRUE(fs::exists(dir_ / "sub"));
  EXPECT_TRUE(is_not_found(remove_file(dir_ / "nothing").error()));
  EXPECT_TRUE(is_not_found(remove_file(dir_ / "no" / "thing").error()));
  EXPECT_EQ(create_folder(dir_ / "sub").error(), std::errc::file_exists);
}

TEST(FileErrors, EachHasItsTextAndNoSystemNumber) {
  const std::vector<std::pair<FileErrc, std::string>> texts = {
      {FileErrc::write_zero, "failed to write whole buffer"},
      {FileErrc::is_fifo, "is a FIFO, not a regular file"},
      {FileErrc::is_socket, "is a socket, not a regular file"},
      {FileErrc::is_character_device, "is a character device, not a regular file"},
      {FileErrc::is_block_device, "is a block device, not a regular file"},
      {FileErrc::is_other_kind, "is not a regular file"},
  };
  for (const auto& [code, text] : texts) {
    EXPECT_EQ(std::error_code(code).message(), text);
    EXPECT_EQ(os_error_text(code), text);
  }
  EXPECT_EQ(os_error_text(std::error_code(ENXIO, std::system_category())),
            "No such device or address (os error 6)");
}

TEST(ProcessInfo, KnowsItsExecutableAndArguments) {
  auto exe = current_executable_path();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "base_platform_test");
  auto args = process_arguments();
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("base_platform_test"), std::string::npos);
}

TEST(ProcessInfo, ImageNameIsTheProgramFileNameInFull) {
  // Longer than the kernel's 15-byte process name.
  EXPECT_EQ(process_image_name(current_process_id()), "base_platform_test");
  // Beyond the kernel's largest process id (2^22).
  EXPECT_EQ(process_image_name(4'194'305 + 7), std::nullopt);
}

}  // namespace
}  // namespace platform
