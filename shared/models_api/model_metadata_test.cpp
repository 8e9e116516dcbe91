/*
 * Checks that model metadata decodes from JSON text and from an already parsed JSON value, in both
 * the keyed object form and the ten-element array form. It also checks that both decoders refuse
 * bad input with fixed error texts, where the text decoder adds a line and column. On the writing
 * side, it checks that compact JSON, the debug text and the pretty cache-file text come out
 * exactly as given and read back to equal records. GetModelsResponseBody wraps a list of these
 * records under a single "data" key.
 */
#include "shared/models_api/model_metadata.h"

#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "shared/models_api/models_fallback.h"
#include "shared/models_api/public_fallback_models.h"

namespace models_api {
namespace {

// A full record in object form that the tests expect to decode equal to default_public_model();
// its "2021-05-25T15:38:00.000Z" time is written back as "2021-05-25T15:38:00+00:00", dropping the
// zero fraction and spelling out the offset.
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

// Syntax the JSON parser itself refuses, such as a repeated key or a trailing comma, is reported
// with a "parse: " prefix, keeping it apart from decoding errors.
std::string error_of_value(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return "parse: " + value.error().text();
  auto m = deserialize_model_metadata(*value);
  return m ? "ok" : m.error().description();
}

// write_compact emits the keys in field order, not input order, and the value form decodes the
// written tree back to the same record.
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

// Keys may come in any order, and unknown keys of any nesting are skipped. modelSize may also be a
// single-key map with a null value, an empty crc text is accepted, and absent optionals become
// nullopt. The upload time keeps its own +02:00 offset rather than being moved to UTC.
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

// In the array form, position decides the field: index 3 is modelSize, 5 is the language and 7 the
// display name. Nine values fail for being too short, and eleven fail for being too long.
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

// Each case is run through both decoders and expects the same text. Keys match case-sensitively,
// so "ModelId" leaves modelId missing. Missing fields are judged only after all given keys are
// read, so a wrong type like "yes" for isProductionReady is reported even though uploadTime is
// also absent. A date without a time is refused.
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

// The bad integer sits on the second line of the text, so the error's line is 2.
TEST(ModelMetadata, TextErrorsCarryTheirPosition) {
  auto m = deserialize_model_metadata_from_text("{\n  \"modelId\": 5\n}");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().line(), 2u);
}

// Both decoders run over each shape. In the table, a null value_error means the value path gives
// the same text as the text path without position, and "parse" means json::parse refuses the text
// outright. The text reader calls an eleventh array value "trailing characters", while the value
// decoder calls it an invalid length.
TEST(ModelMetadata, TextAndValueFormsAgreeOnEveryShape) {
  const std::string ten =
      R"(["id", "2021-05-25T15:38:00Z", "h", "Small", null, null, null, null, true, false)";
  struct Case {
    std::string text;
    const char* text_error;   // null: decodes
    const char* value_error;  // null: as from the text
  };
  const Case cases[] = {
      // Optional texts absent, or null: the same record.
      {R"({"modelId": "id", "uploadTime": "2021-05-25T15:38:00Z", "crc32OverFileWithoutHeaders": "h",
          "modelSize": "Small", "isProductionReady": true, "isManuallySelectable": false})",
       nullptr, nullptr},
      {ten + "]", nullptr, nullptr},
      {ten + ", 1]", "trailing characters at line 1 column 81",
       "invalid length 11, expected fewer elements in array"},
      {ten + ",]", "trailing comma at line 1 column 82", "parse"},
      // The first ten values are read before the length is judged.
      {R"(["id", 5, "h", "Small", null, null, null, null, true, false, 1])",
       "invalid type: integer `5`, expected a formatted date and time string at line 1 column 8",
       "invalid type: integer `5`, expected a formatted date and time string"},
      {R"({"modelId": "id", "modelId": "id"})", "duplicate field `modelId` at line 1 column 27",
       "parse"},
      {R"({"modelSize": {"Huge": null}})",
       "unknown variant `Huge`, expected one of `XSmall`, `Small`, `Medium` at line 1 column 27",
       "unknown variant `Huge`, expected one of `XSmall`, `Small`, `Medium`"},
      {R"({"modelSize": {"Small": 1}})",
       "invalid type: integer `1`, expected unit variant at line 1 column 25",
       "invalid type: integer `1`, expected unit variant"},
      {R"({"uploadTime": "2021-05-25T15:38:00+24:00"})",
       "input is out of range at line 1 column 42", "input is out of range"},
      {R"({"displayName": ["x"]})", "invalid type: sequence, expected a string at line 1 column 17",
       "invalid type: sequence, expected a string"},
      {R"(null)", "invalid type: null, expected struct ModelMetadata at line 1 column 4",
       "invalid type: null, expected struct ModelMetadata"},
  };
  // The reference record is the plain ten-element array; the object case with optionals left out
  // must equal it, so absent and null optionals decode alike.
  const ModelMetadata expected = *deserialize_model_metadata_from_text(ten + "]");
  for (const Case& c : cases) {
    auto from_text = deserialize_model_metadata_from_text(c.text);
    if (c.text_error == nullptr) {
      ASSERT_TRUE(from_text.has_value()) << c.text << ": " << from_text.error().text();
      EXPECT_EQ(*from_text, expected) << c.text;
    } else {
      ASSERT_FALSE(from_text.has_value()) << c.text;
      EXPECT_EQ(from_text.error().text(), c.text_error) << c.text;
    }
    const std::string value_result = error_of_value(c.text);
    // A text that decodes must give "ok" on the value path as well.
    if (c.value_error == nullptr && c.text_error == nullptr) {
      EXPECT_EQ(value_result, "ok") << c.text;
    } else if (c.value_error != nullptr && std::string_view(c.value_error) == "parse") {
      EXPECT_TRUE(value_result.starts_with("parse: ")) << c.text;
    } else {
      EXPECT_EQ(value_result, c.value_error ? c.value_error : c.text_error) << c.text;
    }
  }
}

// In the debug text, strings are quoted with inner quotes escaped, optionals are shown as None or
// Some(...), and the time appears unquoted with an explicit offset.
TEST(ModelMetadata, LogTextNamesEveryField) {
  ModelMetadata m = models_fallback()[0];
  m.display_name = "Java \"S\"";
  EXPECT_EQ(debug_text(m),
            "ModelMetadata { model_id: "
            "\"63dcd97e5a52503cc72031b271d76629eec8d4d16f0b4399bd32250edcbc6c5d\", upload_time: "
            "2021-08-24T14:48:33+00:00, crc32_over_file_without_headers: \"af421852\", model_size: "
            "Small, owned_by_team_id: None, specialized_for_language: Some(\"java\"), source_type: "
            "None, display_name: Some(\"Java \\\"S\\\"\"), is_production_ready: true, "
            "is_manually_selectable: false }");
}

// A response body is accepted as {"data": [...]}, with other keys ignored and trailing whitespace
// allowed. It is also accepted as a one-element array wrapping the list. Records inside may
// themselves be arrays with modelSize as a single-key map.
TEST(GetModelsResponseBody, JsonFixturesDecodeOrFailWithTheirTexts) {
  const std::string record(kFull);
  struct Case {
    std::string text;
    size_t records;
    const char* error;
  };
  const Case cases[] = {
      {R"({"data": []})", 0, nullptr},
      {"{\"other\": {\"data\": 1}, \"data\": [" + record + ", " + record + "]}\n\t ", 2, nullptr},
      {"[[" + record + "]]", 1, nullptr},
      {R"({"data": [["6f5da3741613535906f2a221962b433d04a8ceb3c023b07c6ea543feb29994cf",
          "2021-05-25T15:38:00.000Z", "89ce67cd", {"XSmall": null}, null, null, null, null, true,
          false]]})",
       1, nullptr},
      {R"({})", 0, "missing field `data` at line 1 column 2"},
      {R"({"data": null})", 0, "invalid type: null, expected a sequence at line 1 column 13"},
      {R"({"data": {}})", 0, "invalid type: map, expected a sequence at line 1 column 10"},
      {R"({"data": [], "data": []})", 0, "duplicate field `data` at line 1 column 19"},
      {R"([])", 0,
       "invalid length 0, expected struct GetModelsResponseBody with 1 element at line 1 column 2"},
      {R"([[], []])", 0, "trailing characters at line 1 column 4"},
      {R"({"data": [{"modelId": "x"}]})", 0, "missing field `uploadTime` at line 1 column 26"},
      {R"({"data": []} x)", 0, "trailing characters at line 1 column 14"},
      {R"("data")", 0,
       "invalid type: string \"data\", expected struct GetModelsResponseBody at line 1 column 6"},
  };
  for (const Case& c : cases) {
    auto body = deserialize_get_models_response_json(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(body.has_value()) << c.text << ": " << body.error().text();
      ASSERT_EQ(body->data.size(), c.records) << c.text;
      for (const ModelMetadata& m : body->data) EXPECT_EQ(m, default_public_model());
    } else {
      ASSERT_FALSE(body.has_value()) << c.text;
      EXPECT_EQ(body.error().text(), c.error) << c.text;
    }
  }
  // For "[[], []]", the value decoder reports the extra element as an invalid length 2, while the
  // text path stops at column 4 with trailing characters.
  auto value = json::parse(R"([[], []])");
  EXPECT_EQ(json::decode<GetModelsResponseBody>(json::Node(*value)).error().text(),
            "invalid length 2, expected fewer elements in array");
}

// The cache file is pretty-printed with two-space indentation and keys in field order. A half
// second is written as three fraction digits (.5 becomes .500) with the +02:00 offset kept, and
// quotes and newlines in strings are escaped.
TEST(GetModelsResponseBody, CacheFileTextByteForByte) {
  GetModelsResponseBody body;
  body.data.push_back(default_public_model());
  // Row 7 keeps its id, crc, size and language from the fallback list; only the fields set below
  // change.
  ModelMetadata own = models_fallback()[7];
  own.upload_time = *date_time::DateTime::parse("2022-02-09T14:15:32.5+02:00");
  own.owned_by_team_id = "team-7";
  own.source_type = "upload";
  own.display_name = "Rust \"beta\"\n";
  own.is_production_ready = false;
  own.is_manually_selectable = true;
  body.data.push_back(own);
  const std::string expected = R"({
  "data": [
    {
      "modelId": "6f5da3741613535906f2a221962b433d04a8ceb3c023b07c6ea543feb29994cf",
      "uploadTime": "2021-05-25T15:38:00+00:00",
      "crc32OverFileWithoutHeaders": "89ce67cd",
      "modelSize": "XSmall",
      "ownedByTeamId": null,
      "specializedForLanguage": null,
      "sourceType": null,
      "displayName": null,
      "isProductionReady": true,
      "isManuallySelectable": false
    },
    {
      "modelId": "5e08a29eb8b4fdb6a896f15a075dd46455c345b61551a5f27ece171463af5c48",
      "uploadTime": "2022-02-09T14:15:32.500+02:00",
      "crc32OverFileWithoutHeaders": "46f17fa1",
      "modelSize": "Small",
      "ownedByTeamId": "team-7",
      "specializedForLanguage": "rust",
      "sourceType": "upload",
      "displayName": "Rust \"beta\"\n",
      "isProductionReady": false,
      "isManuallySelectable": true
    }
  ]
})";
  EXPECT_EQ(get_models_response_text(body), expected);
  // The cache file reads back to the same list.
  auto again = deserialize_get_models_response_json(expected);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(*again, body);
  // An empty list still writes the data key, with an empty array on one line.
  EXPECT_EQ(get_models_response_text(GetModelsResponseBody{}), "{\n  \"data\": []\n}");
}

}  // namespace
}  // namespace models_api
