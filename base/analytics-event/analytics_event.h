#pragma once
// One usage event. Any part of the program builds one and hands it to
// publish_analytics_event; the analytics sender adds the global and observer
// properties when it sends it.

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/analytics-event/property_map.h"

namespace analytics_event {

// The kinds of the engine's own events; the name is the event's kind text.
enum class AnalyticsEventKind : int {
  LocalModelDownloadStart = 0,
  LocalModelDownloadFinished = 1,
  LocalModelDownloadFailed = 2,
  LocalModelMetadataDownloadStart = 3,
  LocalModelMetadataDownloadFinished = 4,
  LocalModelMetadataDownloadFailed = 5,
  LocalProcessAlreadyRunning = 6,
  LocalProcessFailedToStart = 7,
  LocalProcessStarted = 8,
  FailedToGetDownloadInformation = 9,
};

std::string_view kind_name(AnalyticsEventKind kind);

// A fresh version-4 UUID in its 36-character lowercase hyphenated form.
std::string new_event_id();

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The JSON form of a property value: texts, booleans, integers, file paths and
// JSON values. A path that is not valid UTF-8 panics.
Json to_property_value(const std::filesystem::path& path);
inline Json to_property_value(bool value) {
  return value;
}
inline Json to_property_value(std::string_view text) {
  return std::string(text);
}
inline Json to_property_value(const std::string& text) {
  return text;
}
inline Json to_property_value(const char* text) {
  return std::string(text);
}
inline Json to_property_value(Json value) {
  return value;
}
template <std::integral I>
requires(!std::same_as<I, bool>) Json to_property_value(I value) {
  return value;
}

struct AnalyticsEvent {
  std::string id;
  // When true, publishing waits until the sender has acknowledged the event.
  bool flush_blocking = false;
  std::string kind;
  PropertyMap properties;
  // Sent only in scrambled form.
  PropertyMap obfuscated_properties;
  // Handed to the observers' property providers, never sent itself.
  PropertyMap context;

  // A new event of this kind with a fresh id and empty maps.
  explicit AnalyticsEvent(std::string kind);
  static AnalyticsEvent from_kind(AnalyticsEventKind kind);

  template <class V>
  AnalyticsEvent with_property(std::string key, V&& value) && {
    properties.insert(std::move(key), to_property_value(std::forward<V>(value)));
    return std::move(*this);
  }

  // AnalyticsEvent { id: "...", flush_blocking: false, kind: "...", properties: {...}, ... }
  std::string debug() const;
};

}  // namespace analytics_event
