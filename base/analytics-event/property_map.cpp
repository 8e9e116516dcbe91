/*
 * PropertyMap stores its entries as a vector of pairs and finds keys by linear search. insert
 * replaces in place or appends, and remove fills the gap with the last entry. to_json and debug
 * both walk the vector in order.
 */
#include "base/analytics-event/property_map.h"

namespace analytics_event {

std::optional<Json> PropertyMap::insert(std::string key, Json value) {
  for (auto& [k, v] : entries_) {
    if (k == key) {
      // std::exchange hands back the previous value while the key keeps its position.
      Json old = std::exchange(v, std::move(value));
      return old;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
  return std::nullopt;
}

std::optional<Json> PropertyMap::remove(std::string_view key) {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].first != key) continue;
    Json old = std::move(entries_[i].second);
    // Swap-removal: removing "a" from a b c d leaves d b c. The move is skipped when the entry is
    // already last, avoiding a self-move.
    if (i + 1 != entries_.size()) entries_[i] = std::move(entries_.back());
    entries_.pop_back();
    return old;
  }
  return std::nullopt;
}

const Json* PropertyMap::find(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return &v;
  }
  return nullptr;
}

Json PropertyMap::to_json() const {
  Json object = Json::object();
  // Keys are unique because insert replaces them, so each key is written to the object once.
  for (const auto& [k, v] : entries_) object[k] = v;
  return object;
}

std::string PropertyMap::debug() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : entries_) {
    if (!first) out += ", ";
    first = false;
    // Debug text never fails: bytes that are not UTF-8 are shown replaced.
    out += Json(k).dump(-1, ' ', false, Json::error_handler_t::replace);
    out += ": ";
    out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  out += "}";
  return out;
}

}  // namespace analytics_event
