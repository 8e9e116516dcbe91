/*
 * Tests reading Settings from JSON text and from an already parsed JSON value. The helpers build
 * member text for each of the four parts (cpu_model, download, tune, run) and join the members
 * into one document. error_of runs both readers, requires that they agree on success and, when
 * both fail, on the message, and returns that message or "ok". The cases cover members in any
 * order with unknown members skipped, the array form, the message for each kind of refusal, null
 * read as absence, and duplicate members.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json/reader.h"
#include "dive/orvel_local/settings.h"

namespace orvel_local {
namespace {

// A model metadata record with the camelCase member names the reader expects. Every fixture that
// needs a valid download part embeds it.
constexpr const char* kModel =
    R"({"modelId": "m", "uploadTime": "2021-05-25T15:38:00.000Z",
        "crc32OverFileWithoutHeaders": "89ce67cd", "modelSize": "XSmall",
        "isProductionReady": true, "isManuallySelectable": false})";

// The extra text is spliced in before the closing brace, so it must start with a comma: cpu(R"(,
// "z": 1)") gives "cpu_model": {"enable_power_saving_mode": false, "z": 1}.
std::string cpu(std::string_view extra = "") {
  return std::string(R"("cpu_model": {"enable_power_saving_mode": false)") + std::string(extra) +
         "}";
}
std::string download(std::string_view inner) {
  return std::string(R"("download": {)") + std::string(inner) + "}";
}
std::string default_download() {
  return download(std::string(R"("meta_data_base_url": "https://x.test", "model": )") + kModel);
}
// The default holds only the power-saving flag, which is enough for a valid tune part.
std::string tune(std::string_view inner = R"("enable_power_saving_mode": false)") {
  return std::string(R"("tune": {)") + std::string(inner) + "}";
}
// Takes the whole value rather than inner members, so a case can put null, a boolean, a string or
// an array where the record belongs.
std::string run(
    std::string_view value =
        R"({"is_enabled": true, "omit_prefix_suggestions": false, "line_suggestions": false})") {
  return std::string(R"("run": )") + std::string(value);
}
// Joins members with ", " inside braces, so body({"\"a\": 1", "\"b\": 2"}) gives {"a": 1, "b": 2},
// and an empty list gives {}.
std::string body(std::initializer_list<std::string> members) {
  std::string out = "{";
  bool first = true;
  for (const auto& m : members) {
    if (!first) out += ", ";
    first = false;
    out += m;
  }
  return out + "}";
}

// The error of the value reader (what a LocalSettings request meets); both
// readers word it alike, the text one adding the position.
std::string error_of(const std::string& text) {
  auto value = json::parse(text);
  // The prefix keeps a malformed fixture from passing for a settings error.
  if (!value) return "parse: " + value.error().description();
  auto settings = deserialize_settings_from_value(*value);
  auto from_text = deserialize_settings_from_text(text);
  EXPECT_EQ(settings.has_value(), from_text.has_value()) << text;
  if (settings) return "ok";
  // The guard avoids calling error() on a successful result when the readers disagreed; that
  // disagreement has already been reported above.
  if (!from_text) {
    EXPECT_EQ(from_text.error().description(), settings.error().description());
  }
  return settings.error().description();
}

// On failure the test is marked failed with the full error, and a default Settings is returned so
// that the remaining checks still run.
Settings read(const std::string& text) {
  auto settings = deserialize_settings_from_text(text);
  EXPECT_TRUE(settings.has_value()) << text << "\n" << (settings ? "" : settings.error().text());
  return settings.value_or(Settings{});
}

// Run comes first and cpu_model last, and unknown members of any type are skipped at both levels.
// 4294967295 is the largest u32 and is accepted, while 4294967296 is refused below.
TEST(SettingsJson, ReadsAllPartsInAnyOrderSkippingOtherMembers) {
  Settings s = read(body({run(R"({"line_suggestions": true, "x": [1], "is_enabled": false,
                                  "omit_prefix_suggestions": true})"),
                          tune(R"("other": {}, "enable_power_saving_mode": true,
                                  "override_beams": 3, "override_context_length": null)"),
                          R"("unknown": {"deep": [null]})", default_download(),
                          cpu(R"(, "rate_limit_amount": 4294967295, "z": 1)")}));
  EXPECT_EQ(s.run, (RunSettings{false, true, true}));
  // A null override_context_length reads the same as an absent one.
  EXPECT_EQ(s.tune, (TuneSettings{true, 3, std::nullopt}));
  EXPECT_EQ(s.cpu_model.rate_limit_amount, 4294967295u);
  EXPECT_FALSE(s.cpu_model.rate_limit_interval_seconds.has_value());
  EXPECT_EQ(s.download.meta_data_base_url, "https://x.test");
  EXPECT_EQ(s.download.model.model_id, "m");
  EXPECT_FALSE(s.download.api_key.has_value());
}

// In the array form each record lists its members in declaration order: cpu_model [interval,
// amount, power saving], download [api_key, base URL, model], tune [power saving, beams, context
// length], run [enabled, omit prefix, line].
TEST(SettingsJson, ArrayFormsFollowDeclarationOrder) {
  std::string text = std::string(R"([[null, 40, true], [null, "https://x.test", )") + kModel +
                     R"(], [false, null, 7], [false, false, true]])";
  Settings s = read(text);
  EXPECT_EQ(s.cpu_model, (CpuModelSettings{std::nullopt, 40, true}));
  EXPECT_EQ(s.tune.override_context_length, 7u);
  EXPECT_EQ(s.run, (RunSettings{false, false, true}));
  std::string three = std::string(R"([[null, 40, true], [null, "https://x.test", )") + kModel +
                      R"(], [false, null, 7]])";
  // A missing trailing element is refused by count, even though each of the three elements given
  // is valid.
  EXPECT_EQ(error_of(three), "invalid length 3, expected struct Settings with 4 elements");
}

TEST(SettingsJson, RefusesWithTheMemberNameOrTheExpectedRecord) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {body({cpu(), default_download(), tune()}), "missing field `run`"},
      {body({default_download(), tune()}), "missing field `cpu_model`"},
      {body({cpu(), default_download(), tune(), run(R"({"is_enabled": true})")}),
       "missing field `omit_prefix_suggestions`"},
      {body({cpu(), default_download(), tune(), run("[false]")}),
       "invalid length 1, expected struct RunSettings with 3 elements"},
      {body({cpu(), default_download(), tune(), run("[false, false, true, true]")}),
       "invalid length 4, expected struct RunSettings with 3 elements"},
      {body({cpu(), default_download(), tune(), run("null")}),
       "invalid type: null, expected struct RunSettings"},
      {body({cpu(), default_download(), tune(), run("true")}),
       "invalid type: boolean `true`, expected struct RunSettings"},
      {body({cpu(), default_download(), tune(), run(R"("on")")}),
       "invalid type: string \"on\", expected struct RunSettings"},
      {body({cpu(), default_download(),
             tune(R"("enable_power_saving_mode": false, "override_beams": -1)"), run()}),
       "invalid value: integer `-1`, expected u64"},
      {body({cpu(), default_download(),
             tune(R"("enable_power_saving_mode": false, "override_beams": 2.0)"), run()}),
       "invalid type: floating point `2.0`, expected u64"},
      {body({cpu(), default_download(),
             tune(R"("enable_power_saving_mode": false, "override_beams": "two")"), run()}),
       "invalid type: string \"two\", expected u64"},
      {body({cpu(R"(, "rate_limit_amount": 4294967296)"), default_download(), tune(), run()}),
       "invalid value: integer `4294967296`, expected u32"},
      {body({cpu(), download(std::string(R"("model": )") + kModel), tune(), run()}),
       "missing field `meta_data_base_url`"},
      {body({cpu(), download(R"("api_key": 5, "meta_data_base_url": "u")"), tune(), run()}),
       "invalid type: integer `5`, expected a string"},
      {body({cpu(), download(R"("meta_data_base_url": "u", "model": {"modelId": "m"})"), tune(),
             run()}),
       "missing field `uploadTime`"},
      {R"("settings")", "invalid type: string \"settings\", expected struct Settings"},
  };
  // Going through error_of also checks that the text reader gives the same message.
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(SettingsJson, NullAndMissingOptionalsAreAlikeAndDuplicatesAreRefused) {
  Settings with_null = read(body(
      {cpu(),
       download(std::string(R"("api_key": null, "meta_data_base_url": "u", "model": )") + kModel),
       tune(R"("enable_power_saving_mode": false, "override_beams": null)"), run()}));
  Settings without =
      read(body({cpu(), download(std::string(R"("meta_data_base_url": "u", "model": )") + kModel),
                 tune(), run()}));
  // An explicit null for api_key and override_beams gives the same Settings as leaving them out.
  EXPECT_EQ(with_null, without);
  Settings keyed = read(body(
      {cpu(),
       download(std::string(R"("api_key": "k", "meta_data_base_url": "u", "model": )") + kModel),
       tune(), run()}));
  EXPECT_EQ(keyed.download.api_key, "k");

  // Only the text reader is asked about the repeated run member.
  auto twice =
      deserialize_settings_from_text(body({cpu(), default_download(), tune(), run(), run()}));
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().description(), "duplicate field `run`");
}

}  // namespace
}  // namespace orvel_local
