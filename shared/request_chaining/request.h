#pragma once
// The envelope of every request, on the local connection and in the settings
// file: a version, the request kind and a free JSON body.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <type_traits>

#include "base/json/decode.h"
#include "base/json/reader.h"
#include "base/json/value.h"

namespace request_chaining {

enum class RequestKind : std::uint8_t {
  Unknown = 0,
  FindCompletions = 1,
  FireQuery = 2,
  IsEnabled = 3,
  LocalSettings = 4,
  CloudSettings = 5,
  LocalModelDownloadState = 6,
  DownloadLocalModel = 7,
  StartLocal = 8,
  LocalModelRelatedData = 9,
  GetLogs = 10,
};

inline constexpr std::size_t kRequestKindCount = 11;

// The names in number order; JSON and log lines write a kind by its name.
inline constexpr std::array<std::string_view, kRequestKindCount> kRequestKindNames = {
    "Unknown",
    "FindCompletions",
    "FireQuery",
    "IsEnabled",
    "LocalSettings",
    "CloudSettings",
    "LocalModelDownloadState",
    "DownloadLocalModel",
    "StartLocal",
    "LocalModelRelatedData",
    "GetLogs",
};

inline std::string_view kind_name(RequestKind kind) {
  return kRequestKindNames[static_cast<std::size_t>(kind)];
}

struct Request {
  std::uint32_t version = 0;
  RequestKind kind = RequestKind::Unknown;
  json::Value body;
};

// A kind is its name as a string, or an object whose one key is the name
// and whose value is null; names are matched exactly.
std::expected<RequestKind, json::Error> json_decode(json::Node node,
                                                    std::type_identity<RequestKind>);
// Object form (the three members in any order, others skipped, each at most
// once) or array form [version, kind, body]; all three are required.
std::expected<Request, json::Error> json_decode(json::Node node, std::type_identity<Request>);

// How request lines and settings files are read: strict JSON nested at most
// 127 levels. A key given twice is kept as written, so that each record read
// from it decides: the envelope and every record refuse a field of theirs
// given twice, while a skipped member and a map keep whatever they hold.
json::ReadOptions request_read_options();

// Reads one request line or settings file: the JSON text, then the envelope.
// Errors carry the line and column.
std::expected<Request, json::Error> parse_request(std::string_view text);

}  // namespace request_chaining
