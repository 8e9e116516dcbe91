#pragma once
// The real file system with the data folder of a test's choosing, or none
// (a data folder that cannot be determined).

#include <filesystem>
#include <optional>

#include "base/mock_fs/file_system.h"

namespace test_support {

class DataDirFs final : public mock_fs::SystemFileSystem {
 public:
  explicit DataDirFs(std::optional<std::filesystem::path> dir) : dir_(std::move(dir)) {}
  std::expected<mock_fs::Path, mock_fs::FsError> data_dir() const override {
    if (!dir_) return std::unexpected(mock_fs::FsError::msg("no data folder"));
    return *dir_;
  }

 private:
  std::optional<std::filesystem::path> dir_;
};

}  // namespace test_support
