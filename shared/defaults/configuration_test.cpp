/*
 * Checks Configuration decoding against exact error texts: defaults of a minimal object, a table
 * of object and array forms with faults down to nested actions, and number kinds in flag values. A
 * fixture writes real files to check that read_active_experiment yields absent with one warning,
 * showing the line and column of the fault.
 */
#include "shared/defaults/configuration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/defaults/testing/storage_fixture.h"

namespace defaults {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Returns errors as message strings so cases compare exact text.
std::expected<Configuration, std::string> read(std::string_view text) {
  return testing::decode_stored<Configuration>(text);
}

// 2024-03-01T08:00:00Z
constexpr int64_t kMarchFirstEight = 1709280000;

// Only experiment and variation are given; every other field must take its default.
TEST(ConfigurationDecoding, DefaultsOfAMinimalObject) {
  auto config = read(R"({"experiment":"e","variation":"v"})");
  ASSERT_TRUE(config) << config.error();
  EXPECT_TRUE(config->flags.empty());
  EXPECT_TRUE(config->messages.empty());
  EXPECT_FALSE(config->experiment_start);
  EXPECT_EQ(config->experiment_source, ExperimentSource::Unknown);
  EXPECT_FALSE(config->rollouts);
}

TEST(ConfigurationDecoding, FieldsAndFaults) {
  // The expected result for both full-form cases, object and array.
  Configuration full;
  full.experiment = "e";
  full.variation = "v";
  full.flags = {{"n", Parameter{json::Value(-7), "b"}},
                {"o", Parameter{json::Value::parse(R"({"z":1,"a":2.0})"), std::nullopt}}};
  full.messages = {Message{"m", MessagePlacement::Hub, {}, {}, {}, {}, {}}};
  full.experiment_start = UtcDateTime(kMarchFirstEight, 0, 0);
  full.experiment_source = ExperimentSource::API;
  full.rollouts = std::vector<std::string>{"r1", "r2"};

  // Built from a real decode so fields not set here hold decoded defaults.
  Configuration later_flag = *read(R"({"experiment":"e","variation":"v"})");
  // With a repeated flag key the later value wins.
  later_flag.flags = {{"f", Parameter{json::Value(2), std::nullopt}}};

  struct Case {
    std::string_view text;
    std::expected<Configuration, std::string> read;
  };
  // The object case also shows unknown keys are skipped and that 10:00 at +02:00 equals 08:00 UTC.
  // The array case lists all seven fields in declaration order, with the source in enum object
  // form {"API":null} and each flag as [value, variantName].
  const Case cases[] = {
      {R"({"experiment":"e","variation":"v","flags":{"n":{"value":-7,"variantName":"b"},"o":{"value":{"z":1,"a":2.0}}},)"
       R"("messages":[{"id":"m","type":"Hub","configuration":{}}],"experiment_start":"2024-03-01T10:00:00+02:00",)"
       R"("experiment_source":"API","rollouts":["r1","r2"],"other":{"x":[null]}})",
       full},
      {R"(["e","v",{"n":[-7,"b"],"o":[{"z":1,"a":2.0},null]},[["m","Hub",null,null,{},{},null]],)"
       R"("2024-03-01 08:00:00Z",{"API":null},["r1","r2"]])",
       full},
      {R"({"experiment":"e","variation":"v","flags":{"f":{"value":1},"f":{"value":2}}})",
       later_flag},
      {R"(["e","v",{},[],null,"Unknown"])",
       std::unexpected("invalid length 6, expected struct Configuration with 7 elements")},
      {R"({"variation":"v"})", std::unexpected("missing field `experiment`")},
      {R"({"experiment":"e"})", std::unexpected("missing field `variation`")},
      {R"({"experiment":"e","variation":"v","flags":null})",
       std::unexpected("invalid type: null, expected a map")},
      {R"({"experiment":"e","variation":"v","messages":null})",
       std::unexpected("invalid type: null, expected a sequence")},
      {R"({"experiment":"e","variation":"v","experiment_source":null})",
       std::unexpected("invalid type: null, expected enum ExperimentSource")},
      {R"({"experiment":"e","variation":"v","experiment_source":"api"})",
       std::unexpected("unknown variant `api`, expected one of `API`, `APIErrorResponse`, "
                       "`Hardcoded`, `Unknown`")},
      {R"({"experiment":"e","variation":"v","experiment_start":"2024-03-01T10:00:00"})",
       std::unexpected("premature end of input")},
      {R"({"experiment":"e","variation":"v","experiment_start":"2024-02-30T10:00:00Z"})",
       std::unexpected("no possible date and time matching input")},
      {R"({"experiment":"e","variation":"v","experiment_start":1709280000})",
       std::unexpected(
           "invalid type: integer `1709280000`, expected a formatted date and time string")},
      {R"({"experiment":"e","variation":"v","flags":{"f":{"variantName":"b"}}})",
       std::unexpected("missing field `value`")},
      {R"({"experiment":"e","variation":"v","flags":{"f":["x"]}})",
       std::unexpected("invalid length 1, expected struct Parameter with 2 elements")},
      {R"({"experiment":"e","variation":"v","flags":{"f":"x"}})",
       std::unexpected("invalid type: string \"x\", expected struct Parameter")},
      {R"({"experiment":"e","variation":"v","messages":[{"type":"Hub","configuration":{}}]})",
       std::unexpected("missing field `id`")},
      {R"({"experiment":"e","variation":"v","messages":[{"id":"m","type":"Hub","configuration":)"
       R"({"buttons":[{"text":"t","actions":[{"OpenHubWith":{"path":"p"}}]}]}}]})",
       std::unexpected("missing field `query_params`")},
      {R"({"experiment":"e","experiment":"f","variation":"v"})",
       std::unexpected("duplicate field `experiment`")},
      {R"([])", std::unexpected("invalid length 0, expected struct Configuration with 7 elements")},
      {R"(null)", std::unexpected("invalid type: null, expected struct Configuration")},
  };
  // The input text is attached so a mismatch names its case.
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.read) << c.text;
}

TEST(ConfigurationDecoding, FlagValuesKeepTheirKind) {
  // Covers the unsigned 64-bit maximum, the signed 64-bit minimum, a float written with .0, null
  // and a numeric-looking string.
  auto config = read(
      R"({"experiment":"e","variation":"v","flags":{"u":{"value":18446744073709551615},)"
      R"("i":{"value":-9223372036854775808},"d":{"value":1200.0},"n":{"value":null},"s":{"value":"1200"}}})");
  ASSERT_TRUE(config) << config.error();
  EXPECT_TRUE(config->flags.at("u").value.is_number_unsigned());
  EXPECT_EQ(config->flags.at("u").value.get<uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE(config->flags.at("i").value.is_number_integer());
  EXPECT_TRUE(config->flags.at("d").value.is_number_float());
  EXPECT_TRUE(config->flags.at("n").value.is_null());
  EXPECT_TRUE(config->flags.at("s").value.is_string());
}

class StoredExperiment : public testing::StorageFixture {
 protected:
  void SetUp() override {
    StorageFixture::SetUp();
    fs::create_directories(defaults_folder());
  }
  fs::path file() const { return prefs_file(kActiveExperimentName); }
};

// A missing file gives absent and logs nothing.
TEST_F(StoredExperiment, OneFaultAnywhereFailsTheWholeObjectWithOneWarning) {
  EXPECT_FALSE(read_active_experiment());
  EXPECT_THAT(log_.records(), IsEmpty());

  test_support::write_file(file(), R"({"experiment":"e","variation":"v"})");
  ASSERT_TRUE(read_active_experiment());

  // The only fault is "OpenHUB" deep inside a message button, yet the whole configuration is
  // rejected.
  test_support::write_file(
      file(),
      "{\"experiment\":\"e\",\"variation\":\"v\",\"flags\":{\"f\":{\"value\":1}},\n"
      "\"messages\":[{\"id\":\"m\",\"type\":\"Hub\",\"configuration\":{\"buttons\":[{\"text\":"
      "\"t\","
      "\"actions\":[\"OpenHub\",\"OpenHUB\"]}]}}]}");
  EXPECT_FALSE(read_active_experiment());
  EXPECT_THAT(warnings(),
              ElementsAre(StartsWith("Error parsing json file: unknown variant `OpenHUB`, expected "
                                     "one of `None`, ")));
  EXPECT_THAT(warnings()[0], ::testing::EndsWith("at line 2 column 105"));

  log_.clear();
  // A second value after the object is trailing text and fails the file.
  test_support::write_file(file(), R"({"experiment":"e","variation":"v"} {})");
  EXPECT_FALSE(read_active_experiment());
  EXPECT_THAT(warnings(), ElementsAre(StartsWith("Error parsing json file: trailing characters")));
}

}  // namespace
}  // namespace defaults
