#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvel_endpoints::local {

// What the start-up hands to the local server, built from the command line.
struct StartRequest {
  std::filesystem::path watchdog_path;
  std::optional<std::filesystem::path> log_file_path;
  bool log_to_stderr = false;
  std::optional<std::string> log_level;
  std::optional<std::string> client;
  std::vector<std::string> client_metadata;
};

}  // namespace orvel_endpoints::local
