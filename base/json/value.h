#pragma once
// The program's one JSON value type. Objects keep their members in insertion
// order, so records written by the program list their keys in declaration order.

#include <nlohmann/json.hpp>

namespace json {

using Value = nlohmann::ordered_json;

}  // namespace json
