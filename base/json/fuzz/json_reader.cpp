// The strict reader on any bytes. The first byte picks the read options, the
// rest is the text. Besides crashes, it checks what callers rely on: both
// entry points agree, only well-formed UTF-8 is accepted, positions stay
// inside the text, and what is written reads back as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/document.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/text/utf8.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Visits every node, asking for its position as a decoder's error would.
void walk(json::Node node, std::size_t lines) {
  const json::Position at = node.position();
  check(at.line <= lines);
  (void)node.end_position();
  if (node->is_object()) {
    for (const json::Member& member : node.members()) {
      (void)member.value.key_position();
      walk(member.value, lines);
    }
  } else if (node->is_array()) {
    for (json::Node element : node.elements()) walk(element, lines);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  json::ReadOptions options;
  options.duplicate_keys = static_cast<json::DuplicateKeys>(mode % 3);
  options.wording = (mode & 4) != 0 ? json::Wording::Plain : json::Wording::Standard;
  options.max_depth = (mode & 8) != 0 ? 3 : 127;
  if ((mode & 16) != 0) options.root_name = "settings";

  auto value = json::parse(text, options);
  auto document = json::parse_document(text, options);
  check(value.has_value() == document.has_value());
  if (!value) {
    check(value.error() == document.error());
    (void)value.error().text();
    (void)value.error().report();
    (void)value.error().debug();
    return 0;
  }
  check(text::is_valid_utf8(text));
  check(document->root() == *value);
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  walk(document->node(), lines);

  check(json::check_writable(*value).has_value());
  for (const std::string& written : {json::write_compact(*value), json::write_pretty(*value)}) {
    auto again = json::parse(written, options);
    check(again.has_value() && *again == *value);
  }
  return 0;
}
