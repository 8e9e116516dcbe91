/*
 * Runs fix_faulty_config over a table of texts and checks both the result and the repair's own log
 * lines, so each case pins which fixes fired, in what order, and when the tries stop. The log is
 * captured at trace level and filtered to the repair's target, so messages from the reader or from
 * other code never enter the comparison.
 */
#include "shared/global_config/fix_faulty_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_support/captured_log.h"

namespace global_config {
namespace {

// Must equal the target the repair logs under; repair_lines drops every other target, so a
// mismatch would turn each expected log list into an empty one.
constexpr std::string_view kTarget = "global_config::fix_faulty_config";

struct Case {
  const char* name;
  std::string text;
  // "= " and the record's members that the test checks, written compactly,
  // or "! " and the error's text form.
  std::string outcome;
  // The repair's log lines, "LEVEL message".
  std::vector<std::string> log;
  // Cases set 0 to see a single reading: the first result then comes back with no repair and no
  // log.
  int attempts = 5;
};

// Renders each record of the repair's target as the level name, a space and the message, in
// capture order.
std::vector<std::string> repair_lines(const test_support::CapturedLog& log) {
  std::vector<std::string> out;
  for (const auto& record : log.records()) {
    if (record.target == kTarget) {
      out.push_back(std::string(logging::level_name(record.level)) + " " + record.message);
    }
  }
  return out;
}

// The members a case looks at, as the writer gives them back.
std::string summary(const GlobalConfig& config) {
  std::string out;
  // Writes key=true or key=false only for a set optional, with a space before all but the first
  // piece.
  auto add = [&](const char* key, const std::optional<bool>& v) {
    if (v) out += std::string(out.empty() ? "" : " ") + key + "=" + (*v ? "true" : "false");
  };
  add("rlhf", config.rlhf);
  add("local_indexing", config.local_indexing);
  if (config.num_of_suggestions)
    out += " num_of_suggestions=" + std::to_string(*config.num_of_suggestions);
  if (config.onboarding) out += " onboarding";
  // Unknown members follow "kept" by key in the order items() yields them, so the expected "kept b
  // a" pins that order too.
  if (!config.unknown_members.empty()) {
    out += std::string(out.empty() ? "" : " ") + "kept";
    for (const auto& [key, value] : config.unknown_members.items()) out += " " + key;
  }
  return out.empty() ? "empty" : out;
}

// The prefix no_fix logs at info level; cases append the error's debug form.
const std::string kUnknownFix = "INFO unknown fix ";

TEST(FixFaultyConfig, EveryRepairCase) {
  // A key of 300 bytes on a line whose value is missing, at column 307.
  const std::string long_key(300, 'k');
  // Two spaces, the opening quotation mark, the 300 key bytes, the closing quotation mark, the
  // colon and a space take 306 columns, so the comma that stands where the value should be is
  // column 307.
  const std::string long_key_error = "Error(\"expected value\", line: 2, column: 307)";
  const Case cases[] = {
      {"trailing comma before the closing brace: one repair",
       "{\n  \"rlhf\": true,\n}",
       "= rlhf=true",
       {"TRACE fixing trailing comma error at line 3"}},
      {"missing comma before the last member: a comma fix, then a trailing-comma fix",
       "{\n  \"rlhf\": true\n  \"local_indexing\": false\n}",
       "= rlhf=true local_indexing=false",
       {"TRACE fixing expected , error at line 3", "TRACE fixing trailing comma error at line 4"}},
      {"a text where a number belongs: the member goes",
       "{\n  \"num_of_suggestions\": \"5\"\n}",
       "= empty",
       {"TRACE fixing invalid key-value", "TRACE invalid key is num_of_suggestions"}},
      {"the member goes, the last one takes its place",
       "{\n  \"num_of_suggestions\": true,\n  \"a\": 1,\n  \"b\": 2\n}",
       "= kept b a",
       {"TRACE fixing invalid key-value", "TRACE invalid key is num_of_suggestions"}},
      {"creation_time is never removed",
       "{\n  \"creation_time\": 5\n}",
       "! invalid type: integer `5`, expected a formatted date and time string or a unix "
       "timestamp at line 2 column 20",
       {"TRACE fixing invalid key-value"}},
      {"a nested member on its own line is no top-level key",
       "{\n  \"onboarding\": {\n    \"model_type\": null,\n    \"skipped_login\": 1,\n"
       "    \"completed\": true\n  }\n}",
       "! invalid type: integer `1`, expected a boolean at line 4 column 22",
       {"TRACE fixing invalid key-value", "TRACE invalid key is skipped_login",
        kUnknownFix +
            "Error(\"invalid type: integer `1`, expected a boolean\", line: 4, column: 22)"}},
      {"the whole nested object on its key's line goes with its key",
       "{\n  \"onboarding\": {\"skipped_login\": 1, \"completed\": true},\n  \"rlhf\": true\n}",
       "= rlhf=true",
       {"TRACE fixing invalid key-value", "TRACE invalid key is onboarding"}},
      {"a trailing comma on the first line changes nothing until the attempts run out",
       "{\"rlhf\": true,}", "! trailing comma at line 1 column 15",
       std::vector<std::string>(5, "TRACE fixing trailing comma error at line 1")},
      {"an empty line before the closing brace: no fix",
       "{\n  \"rlhf\": true,\n\n}",
       "! trailing comma at line 4 column 1",
       {"TRACE fixing trailing comma error at line 4",
        kUnknownFix + "Error(\"trailing comma\", line: 4, column: 1)"}},
      {"a missing value: the text is no JSON, so no member can go",
       "{\n  \"rlhf\": ,\n  \"local_indexing\": true\n}",
       "! expected value at line 2 column 11",
       {"TRACE fixing invalid key-value", "TRACE invalid key is rlhf",
        "WARN error parsing json Err(Error(\"expected value\", line: 2, column: 11))",
        kUnknownFix + "Error(\"expected value\", line: 2, column: 11)"}},
      {"the key enters its line cut",
       "{\n  \"" + long_key + "\": ,\n  \"rlhf\": true\n}",
       "! expected value at line 2 column 307",
       {"TRACE fixing invalid key-value",
        "TRACE invalid key is " + long_key.substr(0, 256) + "... (300 bytes)",
        "WARN error parsing json Err(" + long_key_error + ")", kUnknownFix + long_key_error}},
      {"no attempts: one reading, its error",
       "{\n  \"rlhf\": true,\n}",
       "! trailing comma at line 3 column 1",
       {},
       0},
      {"no attempts: one reading, its record", "{\"rlhf\": false}", "= rlhf=false", {}, 0},
      {"carriage returns go with the repair",
       "{\r\n  \"rlhf\": true,\r\n}\r\n",
       "= rlhf=true",
       {"TRACE fixing trailing comma error at line 3"}},
      {"a reported line with a single character holds no key",
       "{\n  \"cloud_whitelist\": [\n1\n  ]\n}",
       "! invalid type: integer `1`, expected a string at line 3 column 1",
       {"TRACE fixing invalid key-value", "DEBUG couldn't extract key for line 3",
        kUnknownFix +
            "Error(\"invalid type: integer `1`, expected a string\", line: 3, column: 1)"}},
      {"a whole object on one line: the key keeps a stray quotation mark",
       "{\"rlhf\": 1}",
       "! invalid type: integer `1`, expected a boolean at line 1 column 10",
       {"TRACE fixing invalid key-value", "TRACE invalid key is \"rlhf",
        kUnknownFix +
            "Error(\"invalid type: integer `1`, expected a boolean\", line: 1, column: 10)"}},
      {"an error of no known kind",
       "{\n  \"corvane_hub_port\": 70000\n}",
       "! invalid value: integer `70000`, expected u16 at line 2 column 27",
       {kUnknownFix +
        "Error(\"invalid value: integer `70000`, expected u16\", line: 2, column: 27)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case, at trace level, so every repair message counts and none carries
    // over from the case before.
    test_support::CapturedLog log(logging::Level::Trace);
    auto result = fix_faulty_config(c.text, c.attempts);
    if (c.outcome.starts_with("= ")) {
      // ASSERT ends the case before *result is read, and prints the error text to show why the
      // repair failed.
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(summary(*result), c.outcome.substr(2));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), c.outcome.substr(2));
    }
    EXPECT_EQ(repair_lines(log), c.log);
  }
}

// Same unfixable text as the empty-line case, but captured at info level: the trace line about the
// trailing comma is filtered out by its level, leaving only no_fix's info message.
TEST(FixFaultyConfig, MessagesFollowTheLogLevel) {
  test_support::CapturedLog log(logging::Level::Info);
  auto result = fix_faulty_config("{\n  \"rlhf\": true,\n\n}", 5);
  ASSERT_FALSE(result);
  EXPECT_EQ(repair_lines(log), std::vector<std::string>{
                                   kUnknownFix + "Error(\"trailing comma\", line: 4, column: 1)"});
}

}  // namespace
}  // namespace global_config
