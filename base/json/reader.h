#pragma once
// The strict reader for every JSON text that comes from outside: request
// lines, settings and configuration files, web replies. It accepts RFC 8259
// JSON and nothing more: no comments, no trailing commas, no control
// characters inside strings, no text after the value, no malformed UTF-8.

#include <cstddef>
#include <expected>
#include <string_view>

#include "base/json/document.h"
#include "base/json/error.h"
#include "base/json/value.h"

namespace json {

enum class DuplicateKeys {
  Refuse,    // a key given twice in one object fails with "duplicate field `key`"
  KeepLast,  // the member keeps the place of its first occurrence and its last value
  // Every member stays, in text order, so that decoding decides: read_record
  // refuses a field given twice, a plain map keeps the last. Lookups by key
  // in such an object find the first.
  KeepAll,
};

struct ReadOptions {
  // Arrays and objects may nest this deep; the outermost counts as level 1.
  std::size_t max_depth = 127;
  DuplicateKeys duplicate_keys = DuplicateKeys::Refuse;
  // Also the wording of the decoding errors made through a Document's nodes.
  Wording wording = Wording::Standard;
  // How plain-worded errors name the outermost object or array ("the object of
  // languages"); when empty, "the JSON value", and "an object" or "an array"
  // for the text ending inside it.
  std::string_view root_name;
};

std::expected<Value, Error> parse(std::string_view text, const ReadOptions& options = {});

// Like parse, and keeps the position of every value for typed decoding.
// Positions are kept unless duplicate keys are merged (KeepLast), and only for
// texts shorter than 4 GiB; otherwise errors made through its nodes carry none.
std::expected<Document, Error> parse_document(std::string_view text,
                                              const ReadOptions& options = {});

}  // namespace json
