/*
 * Tests PropertyMap ordering: replacement keeps a key's place, and new keys append. Removal moves
 * the last entry into the gap, and an absent key leaves the map unchanged. Keys match exactly,
 * including case, and to_json and debug both keep insertion order, with null values kept.
 */
#include "base/analytics-event/property_map.h"

#include <gtest/gtest.h>

namespace analytics_event {
namespace {

// Renders each entry as key=compact-JSON followed by a space, in iteration order, so expected
// strings show both order and values.
std::string keys(const PropertyMap& map) {
  std::string out;
  for (const auto& [k, v] : map) out += k + "=" + v.dump() + " ";
  return out;
}

PropertyMap abcd() {
  PropertyMap map;
  // Each key's value is its own name as a JSON text, so {"a","b","c","d"} maps to "a", "b", "c",
  // "d".
  for (const char* k : {"a", "b", "c", "d"}) map.insert(k, k);
  return map;
}

TEST(PropertyMap, InsertKeepsPlaceOfPresentKeysAndAppendsNewOnes) {
  PropertyMap map = abcd();
  auto old = map.insert("b", 2);
  ASSERT_TRUE(old);
  EXPECT_EQ(*old, "b");
  EXPECT_FALSE(map.insert("e", 5));
  EXPECT_EQ(keys(map), R"(a="a" b=2 c="c" d="d" e=5 )");
}

TEST(PropertyMap, RemoveMovesTheLastEntryIntoThePlace) {
  struct Case {
    const char* key;
    const char* after;
  } cases[] = {
      {"a", R"(d="d" b="b" c="c" )"},
      {"b", R"(a="a" d="d" c="c" )"},
      {"d", R"(a="a" b="b" c="c" )"},
      {"x", R"(a="a" b="b" c="c" d="d" )"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh four-entry map.
    PropertyMap map = abcd();
    auto removed = map.remove(c.key);
    // Only "x" is absent, so it alone yields no value.
    EXPECT_EQ(removed.has_value(), std::string(c.key) != "x");
    EXPECT_EQ(keys(map), c.after) << c.key;
  }
}

TEST(PropertyMap, KeysAreExactAndJsonKeepsOrder) {
  PropertyMap map;
  map.insert("Key", 1);
  map.insert("key", 2);
  // nullptr is stored as JSON null and still counts as an entry.
  map.insert("a", nullptr);
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(*map.find("key"), 2);
  EXPECT_EQ(map.find("KEY"), nullptr);
  EXPECT_EQ(map.to_json().dump(), R"({"Key":1,"key":2,"a":null})");
  EXPECT_EQ(map.debug(), R"({"Key": 1, "key": 2, "a": null})");
}

}  // namespace
}  // namespace analytics_event
