#pragma once
// A map from text keys to JSON values that keeps the order in which keys came.
// Setting a present key replaces its value where it stands; a new key goes to
// the end; removing a key moves the last entry into its place.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace analytics_event {

using Json = nlohmann::ordered_json;

class PropertyMap {
 public:
  using Entry = std::pair<std::string, Json>;

  // Stores the value; gives back the value it replaced, if any.
  std::optional<Json> insert(std::string key, Json value);
  // Removes the key; gives back its value, if it was present.
  std::optional<Json> remove(std::string_view key);
  const Json* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

  // A JSON object with the entries in order.
  Json to_json() const;
  // {"key": value, ...} with each value in compact JSON.
  std::string debug() const;

  bool operator==(const PropertyMap&) const = default;

 private:
  std::vector<Entry> entries_;
};

}  // namespace analytics_event
