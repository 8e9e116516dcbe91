/*
 * Turns the logging choices into the process logger and installs it. build_process_logger collects
 * the outputs in order (log file, buffer, then standard error) and wraps them with the level
 * filter. setup_process installs that logger once, sets the global maximum to the same level and
 * logs the start banner.
 */
#include "shared/process_setup/setup.h"

#include "base/panic/panic.h"
#include "base/platform/files.h"
#include "base/platform/process_info.h"
#include "base/text/utf8.h"
#include "shared/process_setup/log_line.h"
#include "shared/process_setup/rotating_file.h"

namespace process_setup {
namespace {

namespace fs = std::filesystem;

void create_parent(const fs::path& path) {
  std::error_code ec;
  // Errors are ignored here; they surface when the file itself cannot be opened.
  if (!path.parent_path().empty()) fs::create_directories(path.parent_path(), ec);
}

std::unique_ptr<logging::Logger> file_output(const fs::path& path) {
  create_parent(path);
  // A terminal needs no mode switch here: no line is ever coloured.
  auto writer = RotatingFileWriter::start(log_file_names(path));
  if (writer) return std::move(*writer);
  // The rotating file could not start: append to the named file itself.
  create_parent(path);
  auto plain = platform::File::open_user_path(path, platform::OpenMode::Append);
  if (plain) return std::make_unique<PlainFileOutput>(std::move(*plain));
  // With no file output, the caller leaves the file out and logs only to the buffer and, if asked,
  // standard error.
  return nullptr;
}

}  // namespace

ProcessLogger build_process_logger(std::shared_ptr<log_buffer::LogBuffer> buffer,
                                   std::optional<logging::Level> level,
                                   const std::optional<fs::path>& log_file_path,
                                   bool log_to_stderr) {
  logging::Level filter = level.value_or(logging::Level::Info);
  std::vector<std::unique_ptr<logging::Logger>> outputs;
  if (log_file_path) {
    if (auto file = file_output(*log_file_path)) outputs.push_back(std::move(file));
  }
  outputs.push_back(std::make_unique<log_buffer::LogBufferOutput>(std::move(buffer)));
  if (log_to_stderr) outputs.push_back(std::make_unique<StderrOutput>());
  // With Off, the collected outputs are dropped with the vector and a DiscardingLogger is used;
  // Off is still returned as the maximum level.
  if (filter == logging::Level::Off) return {std::make_unique<DiscardingLogger>(), filter};
  return {std::make_unique<Dispatcher>(filter, executable_name(), std::move(outputs)), filter};
}

void setup_process(std::shared_ptr<log_buffer::LogBuffer> buffer,
                   std::optional<logging::Level> level,
                   const std::optional<fs::path>& log_file_path, bool log_to_stderr) {
  auto built = build_process_logger(std::move(buffer), level, log_file_path, log_to_stderr);
  // A refusal means a logger was already installed, so a second setup panics instead of replacing
  // it.
  if (!logging::set_logger(std::move(built.logger))) {
    panic_support::panic("the process logger was set up twice");
  }
  logging::set_max_level(built.level);
  auto exe = platform::current_executable_path();
  // Empty when the executable's path is unknown; otherwise converted to UTF-8 lossily.
  std::string exe_text = exe ? text::to_utf8_lossy(exe->native()) : std::string();
  CV_INFO("process_setup", "\n============ Corvane process {} ({}) started ============", exe_text,
          platform::current_process_id());
}

}  // namespace process_setup
