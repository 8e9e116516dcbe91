#pragma once
// The command line of Corvane-dive-local: its options, the checks on their
// values, and the record that parsing yields.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/log/log.h"

namespace orvel_endpoints {

struct CommandLine {
  bool show_version = false;
  std::optional<std::string> settings;
  std::optional<std::filesystem::path> log_file_path;
  std::optional<logging::Level> log_level;
  bool log_to_stderr = false;
  uint32_t settings_version = 0;
  bool check_support = false;
  // Every value of every occurrence, in command-line order.
  std::vector<std::string> client_metadata;
  // Absent when not given; empty when given without a value.
  std::optional<std::vector<std::string>> tls_config;
  std::optional<std::string> client;
  bool greedy_orvel = false;

  bool operator==(const CommandLine&) const = default;
};

// How the process ends instead of going on: help (code 0, standard output)
// or a refused command line (code 1, standard error).
struct CliExit {
  int code;
  std::string text;
  bool to_stdout;
};

// Parses `args`; the first is the program's own path and is skipped.
std::expected<CommandLine, CliExit> parse_command_line(std::span<const std::string> args);

// Parses the process's own arguments. On a refused command line or a help
// request it prints the text and ends the process with its code.
CommandLine define_cli();

// The usage and option list printed by --help.
std::string cli_help_text();

}  // namespace orvel_endpoints
