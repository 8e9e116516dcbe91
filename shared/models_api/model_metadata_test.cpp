#include "shared/models_api/model_metadata.h"

#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "shared/models_api/public_fallback_models.h"

namespace models_api {
namespace {

constexpr const char* kFull = R"({
  "modelId": "6f5da3741613535906f2a221962b433d04a8ceb3c023b07c6ea543feb29994cf",
  "uploadTime": "2021-05-25T15:38:00.000Z",
  "crc32OverFileWithoutHeaders": "89ce67cd",
  "modelSize": "XSmall",
  "ownedByTeamId": null,
  "specializedForLanguage": null,
  "sourceType": null,
  "displayName": null,
  "isProductionReady": true,
  "isManuallySelectable": false
})";

std::string error_of_text(std::string_view text) {
  auto m = deserialize_model_metadata_from_text(text);
  return m ? "ok" : m.error().description();
}

std::string error_of_value(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return "parse: " + value.error().text();
  auto m = deserialize_model_metadata(*value);
  return m ? "ok" : m.error().description();
}

TEST(ModelMetadata, ReadsTheWebFormAndWritesItBackInFieldOrder) {
  auto m = deserialize_model_metadata_from_text(kFull);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(*m, default_public_model());
  EXPECT_EQ(json::write_compact(model_metadata_to_json(*m)),
            R"({"modelId":"6f5da3741613535906f2a221962b433d04a8ceb3c023b07c6ea543feb29994cf",)"
            R"("uploadTime":"2021-05-25T15:38:00+00:00","crc32OverFileWithoutHeaders":"89ce67cd",)"
            R"("modelSize":"XSmall","ownedByTeamId":null,"specializedForLanguage":null,)"
            R"("sourceType":null,"displayName":null,"isProductionReady":true,)"
            R"("isManuallySelectable":false})");
  // The written form reads back to the same record.
  auto again = deserialize_model_metadata(model_metadata_to_json(*m));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *m);
}

TEST(ModelMetadata, AcceptsAnyKeyOrderExtraKeysAndLeftOutOptionals) {
  const char* text = R"({"isManuallySelectable": true, "extra": {"a": [1, {"b": null}]},
    "modelSize": {"Small": null}, "crc32OverFileWithoutHeaders": "", "isProductionReady": false,
    "uploadTime": "2021-05-25T17:38:00+02:00", "modelId": "x", "ownedByTeamId": "team",
    "more": [1, 2]})";
  auto m = deserialize_model_metadata_from_text(text);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->model_size, ModelSize::Small);
  EXPECT_EQ(m->owned_by_team_id, "team");
  EXPECT_FALSE(m->specialized_for_language.has_value());
  EXPECT_EQ(m->upload_time.to_offset_string(), "2021-05-25T17:38:00+02:00");
  EXPECT_TRUE(m->is_manually_selectable);
}

TEST(ModelMetadata, ArrayFormHoldsTheTenValuesInFieldOrder) {
  const char* ten =
      R"(["id", "2021-05-25T15:38:00Z", "89ce67cd", "Medium", null, "python", "src", "Name", true, false])";
  auto m = deserialize_model_metadata_from_text(ten);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->model_size, ModelSize::Medium);
  EXPECT_EQ(m->specialized_for_language, "python");
  EXPECT_EQ(m->display_name, "Name");
  EXPECT_EQ(
      error_of_value(
          R"(["id", "2021-05-25T15:38:00Z", "89ce67cd", "Medium", null, null, null, null, true])"),
      "invalid length 9, expected struct ModelMetadata with 10 elements");
  EXPECT_EQ(
      error_of_value(
          R"(["id", "2021-05-25T15:38:00Z", "h", "Medium", null, null, null, null, true, false, 1])"),
      "invalid length 11, expected fewer elements in array");
}

TEST(ModelMetadata, RefusesWithTheFixedTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"isManuallySelectable": false})", "missing field `modelId`"},
      {R"({"ModelId": "x", "uploadTime": "2021-05-25T15:38:00Z"})", "missing field `modelId`"},
      {R"({"modelId": "x", "crc32OverFileWithoutHeaders": "h"})", "missing field `uploadTime`"},
      {R"({"modelId": "x", "uploadTime": "2021-05-25T15:38:00Z", "crc32OverFileWithoutHeaders": "h",
          "modelSize": "small", "isProductionReady": true, "isManuallySelectable": true})",
       "unknown variant `small`, expected one of `XSmall`, `Small`, `Medium`"},
      {R"({"modelId": "x", "uploadTime": "2021-05-25T15:38:00Z", "crc32OverFileWithoutHeaders": "h",
          "modelSize": 1, "isProductionReady": true, "isManuallySelectable": true})",
       "invalid type: integer `1`, expected string or map"},
      {R"({"modelId": "x", "uploadTime": "2021-05-25T15:38:00Z", "crc32OverFileWithoutHeaders": "h",
          "modelSize": {"Small": null, "Medium": null}, "isProductionReady": true,
          "isManuallySelectable": true})",
       "invalid value: map, expected map with a single key"},
      {R"({"modelId": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"modelId": "x", "isProductionReady": "yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"modelId": "x", "uploadTime": "2021-05-25"})",
       "input is not enough for unique date and time"},
      {R"("text")", "invalid type: string \"text\", expected struct ModelMetadata"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of_value(c.text), c.error) << c.text;
    EXPECT_EQ(error_of_text(c.text), c.error) << c.text;
  }
  // A key given twice is refused by the reader itself.
  EXPECT_EQ(error_of_text(R"({"displayName": null, "displayName": "x"})"),
            "duplicate field `displayName`");
}

TEST(ModelMetadata, TextErrorsCarryTheirPosition) {
  auto m = deserialize_model_metadata_from_text("{\n  \"modelId\": 5\n}");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().line(), 2u);
}

}  // namespace
}  // namespace models_api
