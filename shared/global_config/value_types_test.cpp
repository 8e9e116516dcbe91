/*
 * Checks that each configuration key reads the same way on both paths: parse_global_config_text
 * reads the text directly, while parse_then_read_global_config parses it into a value first and
 * reads that. Each Case is wrapped into a small object, read both ways, and either the key's value
 * is written back and compared in compact form, or the error descriptions are compared, with the
 * text path's error also carrying a line and column. Further tests check what catch-all
 * enumerations hold after an unknown name, and where the two paths disagree.
 */
#include "shared/global_config/value_types.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "shared/global_config/global_config.h"

namespace global_config {
namespace {

// One key of the record holding one value, read on both paths. The value
// stands on the second line after `  "key": `, so the text path's column is
// counted from there.
struct Case {
  // The top-level key under test; written_back looks up the same key in the saved record, and its
  // length enters the column count in check.
  const char* key;
  const char* value;
  // "= " and the value as the writer writes it back (compact), or
  // "! " and the description of the error.
  const char* outcome;
  // Where the text path's error points, counted in characters of `value`
  // from 1: the last character of a scalar, the opening bracket of a
  // container, the closing one for a missing field or a short array.
  std::size_t at = 0;
};

std::string text_of(const Case& c) {
  return std::string("{\n  \"") + c.key + "\": " + c.value + "\n}";
}

// The key's value in the record written back, compact.
std::string written_back(const GlobalConfig& config, const char* key) {
  auto bytes = write_global_config(config);
  EXPECT_TRUE(bytes);
  // Reparsing and then printing compactly keeps the comparison independent of the writer's
  // indentation and spacing.
  auto value = json::parse(*bytes);
  EXPECT_TRUE(value);
  return json::write_compact((*value)[key]);
}

// A success case needs both paths to succeed and to write back the same compact text; an error
// case needs both to fail with the same description, with only the text path adding a position.
void check(const Case& c) {
  SCOPED_TRACE(text_of(c));
  const std::string outcome = c.outcome;
  auto from_text = parse_global_config_text(text_of(c));
  auto from_value = parse_then_read_global_config(text_of(c));
  // Outcomes starting with "= " are successes; anything else is taken as "! " and an error.
  if (outcome.starts_with("= ")) {
    ASSERT_TRUE(from_text) << from_text.error().text();
    ASSERT_TRUE(from_value) << from_value.error().text();
    EXPECT_EQ(written_back(*from_text, c.key), outcome.substr(2));
    EXPECT_EQ(written_back(*from_value, c.key), outcome.substr(2));
    return;
  }
  const std::string description = outcome.substr(2);
  ASSERT_FALSE(from_text);
  const std::size_t column = std::string_view(c.key).size() + 6 + c.at;
  EXPECT_EQ(from_text.error().text(), description + " at line 2 column " + std::to_string(column));
  ASSERT_FALSE(from_value);
  // The in-memory path must give the same description with no position appended.
  EXPECT_EQ(from_value.error().text(), description);
}

// Scalar keys: strings that may be null, booleans that take only true and false, unsigned integers
// checked against the u16, u32 and u64 bounds, and creation_time, written back in UTC with the
// offset applied (09:15:27+02:00 becomes 07:15:27Z) and any fraction padded to 3, 6 or 9 digits
// (.5 becomes .500).
TEST(ConfigValueTypes, PlainKeys) {
  // Whole-valued numbers written with an exponent, such as 5e0, are refused as floating point, and
  // 18446744073709551616, one past the u64 maximum, is reported as the float
  // 1.8446744073709552e+19 rather than as an out-of-range integer.
  const Case cases[] = {
      {"version", R"("4.1")", R"(= "4.1")"},
      {"version", R"("")", R"(= "")"},
      {"version", "null", "= null"},
      {"version", "4", "! invalid type: integer `4`, expected a string", 1},
      {"hide_promotional_message", "true", "= true"},
      {"enable_telemetry", R"("true")", R"(! invalid type: string "true", expected a boolean)", 6},
      {"rlhf", "0", "! invalid type: integer `0`, expected a boolean", 1},
      {"corvane_hub_port", "65535", "= 65535"},
      {"corvane_hub_port", "65536", "! invalid value: integer `65536`, expected u16", 5},
      {"corvane_cloud_port", "-1", "! invalid value: integer `-1`, expected u16", 2},
      {"num_of_suggestions", "4294967295", "= 4294967295"},
      {"num_of_suggestions", "4294967296", "! invalid value: integer `4294967296`, expected u32",
       10},
      {"num_of_suggestions", "5.0", "! invalid type: floating point `5.0`, expected u32", 3},
      {"num_of_suggestions", "5e0", "! invalid type: floating point `5.0`, expected u32", 3},
      {"generation", "18446744073709551615", "= 18446744073709551615"},
      {"generation", "18446744073709551616",
       "! invalid type: floating point `1.8446744073709552e+19`, expected u64", 20},
      {"cloud_whitelist", R"(["a", "b"])", R"(= ["a","b"])"},
      {"cloud_whitelist", "[]", "= []"},
      {"cloud_whitelist", R"(["a", 1])", "! invalid type: integer `1`, expected a string", 7},
      {"cloud_whitelist", R"("a")", R"(! invalid type: string "a", expected a sequence)", 3},
      {"force_local_hub", "true", "= true"},
      {"force_local_hub", "null", "! invalid type: null, expected a boolean", 4},
      {"force_local_hub", "0", "! invalid type: integer `0`, expected a boolean", 1},
      {"creation_time", R"("2025-02-04T09:15:27Z")", R"(= "2025-02-04T09:15:27Z")"},
      {"creation_time", R"("2025-02-04T09:15:27.5Z")", R"(= "2025-02-04T09:15:27.500Z")"},
      {"creation_time", R"("2025-02-04T09:15:27.0000015Z")",
       R"(= "2025-02-04T09:15:27.000001500Z")"},
      {"creation_time", R"("2025-02-04T09:15:27.123456Z")", R"(= "2025-02-04T09:15:27.123456Z")"},
      {"creation_time", R"("2025-02-04T09:15:27.123456700Z")",
       R"(= "2025-02-04T09:15:27.123456700Z")"},
      {"creation_time", R"("2025-02-04T09:15:27+02:00")", R"(= "2025-02-04T07:15:27Z")"},
      {"creation_time", R"("2025-02-04T01:15:27-02:30")", R"(= "2025-02-04T03:45:27Z")"},
      // The date-time reader's own messages.
      {"creation_time", R"("2025-02-30T09:15:27Z")", "! no possible date and time matching input",
       22},
      {"creation_time", R"("2025-02-04T09:15")", "! premature end of input", 18},
      {"creation_time", R"("yesterday")", "! input contains invalid characters", 11},
      {"creation_time", R"("2300-01-01T00:00:00Z")", "! input is out of range", 22},
      {"creation_time", "null",
       "! invalid type: null, expected a formatted date and time string or a unix timestamp", 4},
      {"creation_time", "1700000000",
       "! invalid type: integer `1700000000`, expected a formatted date and time string or a unix "
       "timestamp",
       10},
  };
  for (const Case& c : cases) check(c);
}

// An enumeration is read from a bare name or from a map with that name as its single key and null
// as its value; catch-all enumerations keep any other name, even "yes" or the empty string, while
// DiveCompletionsWorkMode and LocalModelSize refuse it, comparing names case-sensitively and
// listing the accepted ones.
TEST(ConfigValueTypes, Enumerations) {
  // gusr takes only the map form, with one of the four sources as key and a string digest as
  // value, so a bare "dgc" is refused as a unit variant; a null gusr is written back as null.
  const Case cases[] = {
      {"beta_enabled", R"("Yes")", R"(= "Yes")"},
      {"beta_enabled", R"("No")", R"(= "No")"},
      {"beta_enabled", R"({"Yes": null})", R"(= "Yes")"},
      // Names that no value has are kept as read.
      {"beta_enabled", R"("yes")", R"(= "yes")"},
      {"beta_enabled", R"("")", R"(= "")"},
      {"beta_enabled", R"({"Yes": 1})", "! invalid type: integer `1`, expected unit", 9},
      {"beta_enabled", R"({"Yes": null, "No": null})",
       "! invalid value: map, expected map with a single key", 1},
      {"beta_enabled", "{}", "! invalid value: map, expected map with a single key", 1},
      {"beta_enabled", "1", "! invalid type: integer `1`, expected string or map", 1},
      {"beta_enabled", "true", "! invalid type: boolean `true`, expected string or map", 4},
      {"beta_enabled", R"(["Yes"])", "! invalid type: sequence, expected string or map", 1},
      {"local_enabled", R"("Maybe")", R"(= "Maybe")"},
      {"local_enabled", R"({"Maybe": null})", R"(= "Maybe")"},
      {"hosted_dive_completions_enabled", R"("On")", R"(= "On")"},
      {"hosted_dive_completions_enabled", R"("ForWhitelistOnly")", R"(= "ForWhitelistOnly")"},
      {"dive_completions_work_mode", R"("Hybrid")", R"(= "Hybrid")"},
      {"dive_completions_work_mode", R"({"LocalOnly": null})", R"(= "LocalOnly")"},
      {"dive_completions_work_mode", R"("cloudonly")",
       "! unknown variant `cloudonly`, expected one of `CloudOnly`, `LocalOnly`, `Hybrid`", 11},
      {"dive_completions_work_mode", R"("Cloud")",
       "! unknown variant `Cloud`, expected one of `CloudOnly`, `LocalOnly`, `Hybrid`", 7},
      {"dive_completions_work_mode", R"({"Cloud": null})",
       "! unknown variant `Cloud`, expected one of `CloudOnly`, `LocalOnly`, `Hybrid`", 14},
      {"local_model_size", R"("Large")",
       "! unknown variant `Large`, expected one of `XSmall`, `Small`, `Medium`", 7},
      {"local_model_size", R"("Small")", R"(= "Small")"},
      {"semantic_status", R"({"a": "Enabled", "b": "Off", "c": {"Unspecified": null}})",
       R"(= {"a":"Enabled","b":"Off","c":"Unspecified"})"},
      {"semantic_status", "{}", "= {}"},
      {"semantic_status", R"({"a": null})", "! invalid type: null, expected string or map", 10},
      {"semantic_status", "[]", "! invalid type: sequence, expected a map", 1},
      {"gusr", R"({"egc": "abc"})", R"(= {"egc":"abc"})"},
      {"gusr", R"({"dgc": ""})", R"(= {"dgc":""})"},
      {"gusr", R"("dgc")", "! invalid type: unit variant, expected newtype variant", 5},
      {"gusr", R"({"xyz": "abc"})",
       "! unknown variant `xyz`, expected one of `dgc`, `dcgdc`, `egc`, `ulegc`", 13},
      {"gusr", R"({"dgc": null})", "! invalid type: null, expected a string", 12},
      {"gusr", R"({"dgc": "a", "egc": "b"})",
       "! invalid value: map, expected map with a single key", 1},
      {"gusr", "null", "= null"},
  };
  for (const Case& c : cases) check(c);
}

// After an unknown name, a catch-all value equals its enumeration's last value (here No, Unset,
// Disabled, Suppressed and Local), while unknown_name holds the text as read, to be written back.
TEST(ConfigValueTypes, CatchAllValuesReadAsTheirLastName) {
  auto config = parse_global_config_text(R"({"beta_enabled": "yes", "local_enabled": "Maybe",
      "hosted_dive_completions_enabled": "On", "semantic_status": {"x": "Off"},
      "onboarding": {"model_type": "Remote", "skipped_login": false, "completed": true}})");
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(*config->beta_enabled, BetaEnabled::No);
  EXPECT_EQ(*config->local_enabled, LocalEnabled::Unset);
  EXPECT_EQ(*config->hosted_dive_completions_enabled, HostedDiveCompletionsEnabled::Disabled);
  EXPECT_EQ(config->semantic_status->at("x"), SemanticStatus::Suppressed);
  EXPECT_EQ(*config->onboarding->model_type, OnboardingModelType::Local);
  EXPECT_EQ(config->beta_enabled->unknown_name, "yes");
  // A known name keeps nothing beside the value.
  auto known = parse_global_config_text(R"({"beta_enabled": "No"})");
  ASSERT_TRUE(known);
  // The defaulted equality also compares unknown_name, so this shows that a known name leaves it
  // empty.
  EXPECT_EQ(known->beta_enabled, OpenEnum<BetaEnabled>(BetaEnabled::No));
}

// OnboardingConfig requires skipped_login and completed but not model_type, which is written as
// null when absent; a member that is not a field, such as "step", is written after the fields. A
// record also reads from an array of its field values; a short array is refused with its length.
TEST(ConfigValueTypes, NestedRecords) {
  // A mask given as an array of four strings is written back as an object with the field names; a
  // null mask or null field is refused.
  const Case cases[] = {
      {"onboarding", R"({"skipped_login": false, "completed": true, "step": 3})",
       R"(= {"model_type":null,"skipped_login":false,"completed":true,"step":3})"},
      {"onboarding", R"({"model_type": "Remote", "skipped_login": true, "completed": true})",
       R"(= {"model_type":"Remote","skipped_login":true,"completed":true})"},
      {"onboarding", R"({"completed": true})", "! missing field `skipped_login`", 19},
      {"onboarding", "{}", "! missing field `skipped_login`", 2},
      {"onboarding", R"({"skipped_login": 0, "completed": true})",
       "! invalid type: integer `0`, expected a boolean", 19},
      {"onboarding", "[null, false, true]",
       R"(= {"model_type":null,"skipped_login":false,"completed":true})"},
      {"onboarding", R"(["Cloud", true, false])",
       R"(= {"model_type":"Cloud","skipped_login":true,"completed":false})"},
      {"onboarding", "[null, false]",
       "! invalid length 2, expected struct OnboardingConfig with 3 elements", 13},
      {"onboarding", "\"Cloud\"",
       R"(! invalid type: string "Cloud", expected struct OnboardingConfig)", 7},
      {"inline_suggestions_mode_clients", R"({"clients": []})", R"(= {"clients":[]})"},
      {"inline_suggestions_mode_clients", R"({"clients": ["vscode", "vim"]})",
       R"(= {"clients":["vscode","vim"]})"},
      {"inline_suggestions_mode_clients", "{}", "! missing field `clients`", 2},
      {"inline_suggestions_mode_clients", R"([["a"]])", R"(= {"clients":["a"]})"},
      {"inline_suggestions_mode_clients", "[]",
       "! invalid length 0, expected struct InlineSuggestionsModeClients with 1 element", 2},
      {"exclude_file_masks", R"({"masks": []})", R"(= {"masks":[]})"},
      {"exclude_file_masks", "{}", "! missing field `masks`", 2},
      {"exclude_file_masks", R"({"masks": [["a.txt", ".txt", ".txt", "*.txt"]]})",
       R"(= {"masks":[{"raw_input":"a.txt","raw_extension":".txt","lower_case_extension":".txt","glob_string":"*.txt"}]})"},
      {"exclude_file_masks",
       R"({"masks": [{"raw_input": "A", "raw_extension": "B", "lower_case_extension": "C"}]})",
       "! missing field `glob_string`", 80},
      {"exclude_file_masks", R"({"masks": [null]})",
       "! invalid type: null, expected struct FileExclusionMask", 15},
      {"exclude_file_masks",
       R"({"masks": [{"raw_input": null, "raw_extension": "", "lower_case_extension": "", "glob_string": ""}]})",
       "! invalid type: null, expected a string", 29},
  };
  for (const Case& c : cases) check(c);
}

// The in-memory path receives an already-parsed object in which only the second "clients" remains,
// while the text path sees both and refuses the repeat.
TEST(ConfigValueTypes, TheTwoPathsDifferOnRepeatsAndExtraElements) {
  // A field named twice: the parsed file keeps the later value, the text is refused.
  const std::string twice =
      "{\n  \"inline_suggestions_mode_clients\": "
      "{\"clients\": [\"a\"], \"clients\": [\"b\"]}\n}";
  auto from_value = parse_then_read_global_config(twice);
  ASSERT_TRUE(from_value) << from_value.error().text();
  EXPECT_EQ(from_value->inline_suggestions_mode_clients->clients, std::vector<std::string>{"b"});
  auto from_text = parse_global_config_text(twice);
  ASSERT_FALSE(from_text);
  EXPECT_EQ(from_text.error().text(), "duplicate field `clients` at line 2 column 68");

  // In the map the later entry counts on both paths.
  const std::string map_twice = R"({"semantic_status": {"a": "Enabled", "a": "Unspecified"}})";
  // semantic_status is a map rather than a record, so neither path refuses a repeated key and the
  // later entry wins.
  for (auto read :
       {parse_global_config_text(map_twice), parse_then_read_global_config(map_twice)}) {
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->semantic_status->at("a"), SemanticStatus::Unspecified);
  }

  // A fourth element in the three-field array: the text path stops at the extra `1`, column 16 +
  // 21 = 37, while the in-memory path counts all four elements.
  const std::string four = "{\n  \"onboarding\": [null, false, true, 1]\n}";
  EXPECT_EQ(parse_global_config_text(four).error().text(),
            "trailing characters at line 2 column 37");
  EXPECT_EQ(parse_then_read_global_config(four).error().text(),
            "invalid length 4, expected fewer elements in array");
}

}  // namespace
}  // namespace global_config
