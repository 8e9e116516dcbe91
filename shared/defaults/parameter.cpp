/*
 * Decodes stored flag values. A flags object maps each name to a Parameter. read_any_value copies
 * that Parameter's "value" recursively in whatever JSON shape it has, and its "variantName" is
 * optional. read_flags decodes each member through json_decode, which uses the record reader.
 */
#include "shared/defaults/parameter.h"

#include <utility>

namespace defaults {

json::Value read_any_value(json::Node node) {
  if (node->is_object()) {
    json::Value out = json::Value::object();
    for (auto member : node.members()) out[member.key] = read_any_value(member.value);
    return out;
  }
  if (node->is_array()) {
    json::Value out = json::Value::array();
    for (json::Node element : node.elements()) out.push_back(read_any_value(element));
    return out;
  }
  // Scalars, null included, are taken as they are.
  return node.value();
}

std::expected<Parameter, json::Error> json_decode(json::Node node, std::type_identity<Parameter>) {
  Parameter out;
  auto read = json::read_record(
      node, "Parameter",
      {json::required("value", out.value,
                      [](json::Node n) -> std::expected<json::Value, json::Error> {
                        return read_any_value(n);
                      }),
       json::optional("variantName", out.variant_name)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

std::expected<Flags, json::Error> read_flags(json::Node node) {
  if (!node->is_object()) return std::unexpected(json::invalid_type(node, "a map"));
  Flags out;
  for (auto member : node.members()) {
    auto parameter = json::decode<Parameter>(member.value);
    // The first bad member ends the read, and no partial map is returned.
    if (!parameter) return std::unexpected(std::move(parameter.error()));
    out.insert_or_assign(member.key, std::move(*parameter));
  }
  return out;
}

}  // namespace defaults
