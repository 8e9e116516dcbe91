#include "shared/global_config/fix_faulty_config.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/log/log.h"
#include "base/text/debug_quoted.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"

namespace global_config {
namespace {

constexpr const char* kTarget = "global_config::fix_faulty_config";

// Lines without their line feed (and a carriage return before it); no empty
// line after a final line feed.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

// The generic document: a key given twice keeps its first place and last value.
json::ReadOptions keep_last() {
  json::ReadOptions options;
  options.duplicate_keys = json::DuplicateKeys::KeepLast;
  return options;
}

// A whole UTF-8 character, so that the text stays readable.
void drop_last_character(std::string& line) {
  while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80) line.pop_back();
  if (!line.empty()) line.pop_back();
}

std::expected<GlobalConfig, json::Error> no_fix(const json::Error& error) {
  CV_INFO(kTarget, "unknown fix {}", error.debug());
  return std::unexpected(error);
}

// The reader reports the closing bracket; the comma ends the line before it.
std::optional<std::string> remove_trailing_comma(std::string_view text, std::size_t line) {
  CV_TRACE(kTarget, "fixing trailing comma error at line {}", line);
  std::vector<std::string> lines = split_lines(text);
  if (line >= 2 && line - 2 < lines.size()) {
    std::string& before = lines[line - 2];
    if (before.empty()) return std::nullopt;
    drop_last_character(before);
  }
  return join_lines(lines);
}

// The reader reports the token after the missing comma. A comma appended to
// the last member of an object becomes a trailing comma that the next try
// removes.
std::string add_missing_comma(std::string_view text, std::size_t line) {
  CV_TRACE(kTarget, "fixing expected , error at line {}", line);
  std::vector<std::string> lines = split_lines(text);
  for (std::size_t index = line >= 2 ? line - 2 : 0; index < line && index < lines.size();
       ++index) {
    std::string& l = lines[index];
    if (l.empty() || l.back() != ',') l.push_back(',');
  }
  return join_lines(lines);
}

// The key of the member on the reported line: the piece before the first
// colon, trimmed, without its first and last character (the quotation marks).
std::optional<std::string> key_on_line(std::string_view text, std::size_t line) {
  const std::vector<std::string> lines = split_lines(text);
  if (line == 0 || line - 1 >= lines.size()) return std::nullopt;
  const std::string_view whole = lines[line - 1];
  const std::string piece = text::to_utf8_lossy(whole.substr(0, whole.find(':')));
  // Offsets at which the piece's characters begin, white space left out at both ends.
  std::vector<std::size_t> starts;
  std::vector<bool> blank;
  for (std::size_t pos = 0; pos < piece.size();) {
    starts.push_back(pos);
    blank.push_back(text::is_white_space(text::decode_utf8(piece, pos)));
  }
  starts.push_back(piece.size());
  std::size_t first = 0;
  std::size_t last = blank.size();
  while (first < last && blank[first]) ++first;
  while (last > first && blank[last - 1]) --last;
  if (last - first < 2) return std::nullopt;
  return piece.substr(starts[first + 1], starts[last - 1] - starts[first + 1]);
}

// Removes the top-level member; the last member takes its place, as the
// product's other programs mend the file.
std::expected<std::optional<std::string>, json::Error> remove_member(std::string_view text,
                                                                     const std::string& key) {
  auto document = json::parse(text, keep_last());
  if (!document) {
    CV_WARN(kTarget, "error parsing json Err({})", document.error().debug());
    return std::nullopt;
  }
  if (!document->is_object()) return std::nullopt;
  const auto& members = document->get_ref<const json::Value::object_t&>();
  auto found = std::find_if(members.begin(), members.end(),
                            [&](const auto& member) { return member.first == key; });
  if (found == members.end()) return std::nullopt;
  const auto removed = static_cast<std::size_t>(found - members.begin());
  const std::size_t last = members.size() - 1;
  json::Value mended = json::Value::object();
  for (std::size_t i = 0; i < last; ++i) {
    const auto& member = *(members.begin() + static_cast<std::ptrdiff_t>(i == removed ? last : i));
    mended[member.first] = member.second;
  }
  if (auto writable = json::check_writable(mended); !writable) {
    return std::unexpected(std::move(writable.error()));
  }
  return json::write_pretty(mended);
}

}  // namespace

std::expected<GlobalConfig, json::Error> fix_faulty_config(std::string_view text, int attempts) {
  auto read = parse_global_config_text(text);
  if (read || attempts <= 0) return read;

  // A syntax error comes before any value's fault: mend that first.
  auto generic = json::parse(text, keep_last());
  const json::Error error = generic ? read.error() : generic.error();
  const std::string message = error.text();
  const std::size_t line = error.line();

  std::optional<std::string> fixed;
  if (message.find("trailing comma") != std::string::npos) {
    fixed = remove_trailing_comma(text, line);
  } else if (message.find("expected `,`") != std::string::npos) {
    fixed = add_missing_comma(text, line);
  } else if (message.find("expected value") != std::string::npos ||
             message.find("invalid type") != std::string::npos) {
    CV_TRACE(kTarget, "fixing invalid key-value");
    auto key = key_on_line(text, line);
    if (!key) {
      CV_DEBUG(kTarget, "couldn't extract key for line {}", line);
      return no_fix(error);
    }
    if (*key == "creation_time") return std::unexpected(error);
    // The line is the file's, which other programs write: cut, as any text
    // from outside in a log line.
    CV_TRACE(kTarget, "invalid key is {}", text::cut_outside(*key));
    auto removed = remove_member(text, *key);
    if (!removed) return std::unexpected(std::move(removed.error()));
    fixed = std::move(*removed);
  }
  if (!fixed) return no_fix(error);
  return fix_faulty_config(*fixed, attempts - 1);
}

}  // namespace global_config
