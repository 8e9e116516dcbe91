/*
 * Tests for the config file format and for saving it. Golden files pin the exact bytes written for
 * a new install and for a record with every field set, and reading any golden file back through
 * either parser must write the same bytes again. parse_global_config_text parses the text
 * directly, while parse_then_read_global_config first parses a JSON value and then reads the
 * record from it. The tests compare the two on duplicate keys, the array form, non-record values
 * and error texts and positions. The last tests save and read through a file system that records
 * writes, fails a chosen step or has no config folder. They show that the save is one atomic write
 * that leaves the previous file whole on failure, and that blocked or non-UTF-8 saves write
 * nothing.
 */
#include "shared/global_config/global_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/date_time/date_time.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/platform/files.h"
#include "base/test_support/faulty_file_system.h"
#include "base/test_support/temp_dir.h"

namespace global_config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The folder of golden files: new_install.json, every_field.json and kept_members.json.
const fs::path kTestdata = CORVANE_TESTDATA_DIR;

// Whole seconds plus nanoseconds, so the 100 ns fraction of the creation time survives. The parse
// result is dereferenced unchecked, so the text must be valid.
UtcTime at(std::string_view rfc3339) {
  auto moment = date_time::DateTime::parse(rfc3339);
  return UtcTime(std::chrono::seconds(moment->utc_seconds()) +
                 std::chrono::nanoseconds(moment->nanos()));
}

// A git identity lookup that finds nothing for every source.
std::optional<std::string> no_git(GitUser::Source) {
  return std::nullopt;
}

// Every field differs from its default, so a field that is dropped or misread on either the write
// or the read path breaks an equality with every_field.json.
GlobalConfig every_field_set() {
  GlobalConfig c;
  c.version = "4.239.1";
  c.hide_promotional_message = true;
  c.beta_enabled = BetaEnabled::Yes;
  c.ignore_all_lsp = false;
  c.creation_time = at("2025-02-04T09:15:27.123456700Z");
  // Any fixed text; only its exact round trip matters.
  c.guuid = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  c.semantic_status = SemanticStatusMap{{"java", SemanticStatus::Enabled},
                                        {"python", SemanticStatus::Suppressed},
                                        {"rust", SemanticStatus::Unspecified}};
  c.enable_telemetry = true;
  c.user_understands_that_enabling_corvane_cloud_sends_code_to_corvane_servers = false;
  c.dive_completions_work_mode = DiveCompletionsWorkMode::LocalOnly;
  c.hosted_dive_completions_enabled = HostedDiveCompletionsEnabled::ForWhitelistOnly;
  c.corvane_cloud_host = "cloud.example.internal";
  c.corvane_cloud_certificate_domain = "example.internal";
  c.corvane_cloud_port = 8443;
  c.cloud_whitelist = std::vector<std::string>{"repo-a", "repo-b"};
  c.num_of_suggestions = 3;
  c.line_suggestions = true;
  c.rlhf = false;
  c.omit_prefix_suggestions = true;
  // A quote, a backslash, a tab, a newline, a control byte and a two-byte UTF-8 sequence, so the
  // golden file pins how each is escaped.
  c.api_key = "quote \" backslash \\ tab \t line\n control \x01 \xc3\xa9";
  c.api_base_url = "http://127.0.0.1:8080/api";
  c.binary_update_interval_seconds = 3600;
  c.local_enabled = LocalEnabled::Yes;
  c.disable_local_when_using_battery = true;
  c.hide_dive_information_message = true;
  c.enable_power_saving_mode = false;
  c.rate_limit_interval_seconds = 60;
  c.rate_limit_amount = 100;
  c.generation = 62;
  c.local_model_size = LocalModelSize::Medium;
  c.model_hash_override = "abcdef012345";
  c.local_indexing = true;
  c.heartbeat_interval_seconds = 300;
  c.override_beams = 4;
  c.override_context_length = 1024;
  c.onboarding = OnboardingConfig{OnboardingModelType::Cloud, true, false};
  c.has_git_repos = true;
  c.gusr = GitUser{GitUser::Source::ulegc, "c0ffee"};
  // Two masks whose four texts differ, so each field of a mask must be kept in its place.
  c.exclude_file_masks = ExclusionContainer{{FileExclusionMask{"Secret.TXT", "TXT", "txt", "*.txt"},
                                             FileExclusionMask{"build/", "", "", "build/**"}}};
  c.inline_suggestions_mode = false;
  c.use_specialized_model_if_available = true;
  c.snippets_enabled_v2 = true;
  c.inline_suggestions_mode_clients = InlineSuggestionsModeClients{{"vscode", "vim"}};
  c.corvane_hub_port = 1123;
  c.manually_selected_model = "xsmall";
  c.hybrid_rendering_mode = false;
  c.force_local_hub = true;
  return c;
}

// On failure this records a test failure and returns "", so the comparisons after it still run and
// fail instead of crashing.
std::string written(const GlobalConfig& config) {
  auto bytes = write_global_config(config);
  EXPECT_TRUE(bytes) << bytes.error().text();
  return bytes.value_or("");
}

TEST(GlobalConfigFile, NewInstallIsWrittenAsTheGoldenFile) {
  GlobalConfig config = default_global_config(no_git);
  // A fixed creation time, since a default record takes the current time and would change the
  // bytes on every run.
  config.creation_time = at("2025-02-04T09:15:27Z");
  EXPECT_EQ(written(config), test_support::read_file(kTestdata / "new_install.json"));
}

TEST(GlobalConfigFile, EveryFieldIsWrittenAsTheGoldenFile) {
  const std::string golden = test_support::read_file(kTestdata / "every_field.json");
  EXPECT_EQ(written(every_field_set()), golden);
}

// Both parsers must read each golden file into a record that writes back to exactly the same
// bytes.
TEST(GlobalConfigFile, ReadThenWriteGivesTheSameBytes) {
  for (const char* name : {"new_install.json", "every_field.json", "kept_members.json"}) {
    SCOPED_TRACE(name);
    const std::string golden = test_support::read_file(kTestdata / name);
    for (auto read : {parse_global_config_text(golden), parse_then_read_global_config(golden)}) {
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(written(*read), golden);
    }
  }
  // Equality of records as well as of bytes, so a field written and read back under a wrong name
  // cannot pass.
  auto read = parse_global_config_text(test_support::read_file(kTestdata / "every_field.json"));
  EXPECT_EQ(*read, every_field_set());
}

// Other programs of the product write the same file: what this one does not
// know survives a read and a save.
TEST(GlobalConfigFile, ASaveKeepsWhatItDoesNotUnderstand) {
  // rlhf is a known key; "Rlhf" differs only by case, so it is unknown. local_enabled "Sometimes"
  // and semantic status "Paused" are values outside the known ones. onboarding, exclude_file_masks
  // and inline_suggestions_mode_clients carry extra members.
  const std::string foreign = R"({
    "hub_only_setting": {"nested": [1, 2.5, "x"]},
    "rlhf": true,
    "local_enabled": "Sometimes",
    "semantic_status": {"go": "Paused", "c": "Enabled"},
    "onboarding": {"model_type": {"Remote": null}, "wizard_step": 4, "skipped_login": false, "completed": true},
    "exclude_file_masks": {"masks": [{"raw_input": "a", "raw_extension": "", "lower_case_extension": "", "glob_string": "a", "origin": "hub"}], "revision": 7},
    "inline_suggestions_mode_clients": {"clients": [], "since": "4.1"},
    "Rlhf": false
  })";
  auto config = parse_then_read_global_config(foreign);
  ASSERT_TRUE(config) << config.error().text();
  auto back = json::parse(written(*config));
  ASSERT_TRUE(back);
  const json::Value& v = *back;
  EXPECT_EQ(v["hub_only_setting"], json::parse(R"({"nested": [1, 2.5, "x"]})").value());
  EXPECT_EQ(v["Rlhf"], false);
  EXPECT_EQ(v["rlhf"], true);
  EXPECT_EQ(v["local_enabled"], "Sometimes");
  EXPECT_EQ(v["semantic_status"]["go"], "Paused");
  // The model type given as {"Remote": null} is written back as the plain string "Remote".
  EXPECT_EQ(v["onboarding"]["model_type"], "Remote");
  EXPECT_EQ(v["onboarding"]["wizard_step"], 4);
  EXPECT_EQ(v["exclude_file_masks"]["revision"], 7);
  EXPECT_EQ(v["exclude_file_masks"]["masks"][0]["origin"], "hub");
  EXPECT_EQ(v["inline_suggestions_mode_clients"]["since"], "4.1");
  // The unknown members follow the keys, in the order read.
  std::vector<std::string> keys;
  for (const auto& [key, value] : v.items()) keys.push_back(key);
  // 47 known keys in their fixed order, with force_local_hub last at index 46, then the 2 unknown
  // members in the order they were read.
  ASSERT_EQ(keys.size(), 49u);
  EXPECT_EQ(keys[46], "force_local_hub");
  EXPECT_EQ(keys[47], "hub_only_setting");
  EXPECT_EQ(keys[48], "Rlhf");
  // The same text read again gives the same record.
  auto again = parse_then_read_global_config(written(*config));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *config);
}

// An empty object gives the default record, except that creation_time is set during the read,
// which the before and after clocks bracket.
TEST(GlobalConfigFile, AnEmptyObjectIsEveryKeyAbsent) {
  const auto before = std::chrono::system_clock::now();
  auto config = parse_global_config_text("{}");
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(config);
  EXPECT_GE(config->creation_time, before);
  EXPECT_LE(config->creation_time, after);
  EXPECT_FALSE(config->force_local_hub);
  GlobalConfig expected;
  expected.creation_time = config->creation_time;
  EXPECT_EQ(*config, expected);

  const std::string bytes = written(*config);
  // Every optional key is written as null. 47 keys minus creation_time and force_local_hub gives
  // 45 nulls.
  EXPECT_TRUE(bytes.starts_with("{\n  \"version\": null,\n"));
  EXPECT_TRUE(bytes.ends_with("\n  \"force_local_hub\": false\n}"));
  std::size_t nulls = 0;
  for (std::size_t at = bytes.find(": null"); at != std::string::npos;
       at = bytes.find(": null", at + 1))
    ++nulls;
  EXPECT_EQ(nulls, 45u);

  // Null for every optional key is the same as leaving it out.
  json::Value all_null = json::Value::object();
  // Every key except the two that are always written is set to null.
  for (std::string_view key : kGlobalConfigKeys) {
    if (key != "creation_time" && key != "force_local_hub") all_null[std::string(key)] = nullptr;
  }
  auto nulls_read = parse_global_config_text(json::write_compact(all_null));
  ASSERT_TRUE(nulls_read);
  // Each read takes a fresh creation time, so it is copied over before comparing.
  nulls_read->creation_time = expected.creation_time;
  EXPECT_EQ(*nulls_read, expected);
}

TEST(GlobalConfigFile, KeysAreMatchedExactly) {
  // "RLHF" and "rlhf " do not match "rlhf", so rlhf keeps its default and all 3 members are kept
  // as unknown.
  auto config = parse_global_config_text(R"({"RLHF": true, "rlhf ": 1, "other": {"a": [null]}})");
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_FALSE(config->rlhf);
  EXPECT_EQ(config->unknown_members.size(), 3u);
  // An unknown member must still be well-formed JSON.
  auto malformed = parse_global_config_text("{\"other\": [1,]}");
  ASSERT_FALSE(malformed);
  // Column 14 is the closing bracket right after the trailing comma.
  EXPECT_EQ(malformed.error().text(), "trailing comma at line 1 column 14");
  // Index 28 is generation's place in the key order, the 29th key; the lookup is case-sensitive.
  EXPECT_EQ(global_config_field_index("generation"), 28u);
  EXPECT_EQ(global_config_field_index("Generation"), std::nullopt);
}

TEST(GlobalConfigFile, AKeyGivenTwiceIsRefusedOnlyInText) {
  const std::string text = "{\n  \"rlhf\": true,\n  \"rlhf\": false\n}";
  auto from_text = parse_global_config_text(text);
  ASSERT_FALSE(from_text);
  EXPECT_EQ(from_text.error().text(), "duplicate field `rlhf` at line 3 column 15");
  auto from_value = parse_then_read_global_config(text);
  ASSERT_TRUE(from_value);
  EXPECT_EQ(from_value->rlhf, false);
}

// The array form lists the values in key order without names.
TEST(GlobalConfigFile, ArrayForm) {
  auto golden = json::parse(test_support::read_file(kTestdata / "every_field.json"));
  ASSERT_TRUE(golden);
  json::Value all = json::Value::array();
  for (const auto& [key, value] : golden->items()) all.push_back(value);

  auto whole = parse_global_config_text(json::write_pretty(all));
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(*whole, every_field_set());

  // The first 39 values end with exclude_file_masks; the value path accepts this and leaves the 8
  // later fields at their defaults, as the checks below show.
  json::Value first_39(all.begin(), all.begin() + 39);
  auto short_read = parse_then_read_global_config(json::write_compact(first_39));
  ASSERT_TRUE(short_read) << short_read.error().text();
  EXPECT_EQ(short_read->exclude_file_masks, every_field_set().exclude_file_masks);
  EXPECT_FALSE(short_read->inline_suggestions_mode);
  EXPECT_FALSE(short_read->corvane_hub_port);
  EXPECT_FALSE(short_read->force_local_hub);

  struct Case {
    std::size_t length;
    const char* text_error;
    const char* value_error;
  };
  // Lengths 0, 10 and 38 are refused while 39 is accepted above, so 39 values is the shortest
  // array that reads.
  const std::string with_47 = "invalid length {}, expected struct GlobalConfig with 47 elements";
  for (const Case& c : {
           Case{
               0,
               "invalid length 0, expected struct GlobalConfig with 47 elements at line 1 column 2",
               "invalid length 0, expected struct GlobalConfig with 47 elements"},
           Case{10,
                "invalid length 37, expected struct GlobalConfig with 47 elements at line 1 "
                "column ",
                "invalid length 37, expected struct GlobalConfig with 47 elements"},
           Case{38,
                "invalid length 38, expected struct GlobalConfig with 47 elements at line 1 "
                "column ",
                "invalid length 38, expected struct GlobalConfig with 47 elements"},
       }) {
    json::Value part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.length));
    const std::string text = json::write_compact(part);
    auto from_text = parse_global_config_text(text);
    ASSERT_FALSE(from_text);
    EXPECT_THAT(from_text.error().text(), ::testing::StartsWith(c.text_error));
    // The error column is the text length, the position of the closing bracket of the compact
    // text.
    EXPECT_EQ(from_text.error().column(), text.size());
    auto from_value = parse_then_read_global_config(text);
    ASSERT_FALSE(from_value);
    EXPECT_EQ(from_value.error().text(), c.value_error);
  }

  // 48 values: the text parser stops at the extra one with "trailing characters" at column 3 of
  // the pretty text, while the value path reports the length.
  json::Value too_long = all;
  too_long.push_back(true);
  const std::string text = json::write_pretty(too_long);
  auto from_text = parse_global_config_text(text);
  ASSERT_FALSE(from_text);
  EXPECT_EQ(from_text.error().description(), "trailing characters");
  EXPECT_EQ(from_text.error().column(), 3u);
  auto from_value = parse_then_read_global_config(text);
  ASSERT_FALSE(from_value);
  EXPECT_EQ(from_value.error().text(), "invalid length 48, expected fewer elements in array");
}

TEST(GlobalConfigFile, OnlyAnObjectOrAnArrayIsARecord) {
  for (const char* text : {"null", "5", "\"config\"", "true"}) {
    auto read = parse_then_read_global_config(text);
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error().text(), ::testing::EndsWith(", expected struct GlobalConfig"));
    EXPECT_EQ(read.error().line(), 0u);
  }
  EXPECT_EQ(parse_then_read_global_config("null").error().text(),
            "invalid type: null, expected struct GlobalConfig");
  EXPECT_EQ(parse_global_config_text("{} x").error().text(),
            "trailing characters at line 1 column 4");
  // Syntax errors carry their position on both paths.
  EXPECT_EQ(parse_then_read_global_config("{\n\"rlhf\": tru\n}").error().line(), 2u);
}

// The user id is creation_time in decimal nanoseconds since the epoch, with a sign: -1.5 s gives
// "-1500000000".
TEST(GlobalConfigFile, UserIdIsTheCreationTimeInNanoseconds) {
  GlobalConfig config;
  config.creation_time = UtcTime(1500ms);
  EXPECT_EQ(config_user_id(config), "1500000000");
  config.creation_time = UtcTime(-1500ms);
  EXPECT_EQ(config_user_id(config), "-1500000000");
  config.creation_time = at("2025-02-04T09:15:27.123456700Z");
  EXPECT_EQ(config_user_id(config), "1738660527123456700");
}

// The lookup stops at the first source that answers, so egc gives gusr and the later sources are
// not asked.
TEST(GlobalConfigFile, NewInstallTakesTheGitIdentityInOrder) {
  std::vector<GitUser::Source> asked;
  auto config = default_global_config([&](GitUser::Source source) -> std::optional<std::string> {
    asked.push_back(source);
    if (source == GitUser::Source::egc) return "from-etc";
    return std::nullopt;
  });
  EXPECT_EQ(config.guuid, std::nullopt);
  EXPECT_EQ(config.gusr, (GitUser{GitUser::Source::egc, "from-etc"}));
  // guuid asks for the home folder's file on its own, then gusr walks the four.
  EXPECT_EQ(asked, (std::vector<GitUser::Source>{GitUser::Source::dgc, GitUser::Source::dgc,
                                                 GitUser::Source::dcgdc, GitUser::Source::egc}));
  // With every source answering, both guuid and gusr come from dgc, the first asked.
  auto home = default_global_config(
      [](GitUser::Source) -> std::optional<std::string> { return "everywhere"; });
  EXPECT_EQ(home.guuid, "everywhere");
  EXPECT_EQ(home.gusr, (GitUser{GitUser::Source::dgc, "everywhere"}));
}

// text() is the short message, while debug() names the variant with its inner error.
TEST(GlobalConfigFile, ErrorTexts) {
  const auto json_error =
      GlobalConfigError::of_json(json::Error(json::ErrorCategory::Data, "x", 1, 2));
  EXPECT_EQ(json_error.text(), "Serialization error");
  EXPECT_EQ(json_error.debug(), "Json(Error(\"x\", line: 1, column: 2))");
  EXPECT_EQ(GlobalConfigError::of_fs(mock_fs::FsError::msg("m")).text(), "File system error");
  EXPECT_THAT(GlobalConfigError::of_fs(mock_fs::FsError::msg("m")).debug(),
              ::testing::StartsWith("Fs(Error("));
  EXPECT_EQ(GlobalConfigError::of(GlobalConfigError::Kind::NoConfigDir).text(),
            "No configuration directory found");
  EXPECT_EQ(GlobalConfigError::of(GlobalConfigError::Kind::CouldNotWriteConfig).text(),
            "could not write default configuration, try to restart the process");
  EXPECT_EQ(GlobalConfigError::of(GlobalConfigError::Kind::CouldNotWriteConfig).debug(),
            "CouldNotWriteConfig");
}

// The real disk, with the config folder set and every write recorded.
class RecordingFileSystem : public mock_fs::FileSystemWithOverrides {
 public:
  // The second argument makes the temporary folder the config folder; the disk underneath is real.
  explicit RecordingFileSystem(fs::path config) : FileSystemWithOverrides(std::nullopt, config) {}
  // Each write records its path and atomic flag before passing it on, so the tests can check how
  // many writes a save made and of what kind.
  std::expected<void, mock_fs::FsError> write(const fs::path& path, std::string_view bytes,
                                              bool atomic) const override {
    writes.push_back({path, atomic});
    return FileSystemWithOverrides::write(path, bytes, atomic);
  }
  // Mutable because write is a const member.
  mutable std::vector<std::pair<fs::path, bool>> writes;
};

class NoConfigFolder : public mock_fs::SystemFileSystem {
 public:
  // Fails every lookup of the config folder with NoConfigDir, which read and save report as an Fs
  // error.
  std::expected<fs::path, mock_fs::FsError> config_dir() const override {
    return std::unexpected(mock_fs::FsError::of(mock_fs::FsErrorKind::NoConfigDir));
  }
};

class GlobalConfigOnDisk : public ::testing::Test {
 protected:
  // Declared before fs_ and file_, which are built from its path.
  test_support::TempDir temp_{"global_config"};
  RecordingFileSystem fs_{temp_.path()};
  fs::path file_ = temp_ / kConfigFileName;
};

// Old content is replaced with exactly written(every_field_set()) through one atomic write to the
// config file. Only one entry is left in the folder.
TEST_F(GlobalConfigOnDisk, SaveReplacesTheFileAtomically) {
  test_support::write_file(file_, "{\"old\": true}");
  ASSERT_TRUE(save_global_config(every_field_set(), fs_, /*write_blocked=*/false));
  EXPECT_EQ(test_support::read_file(file_), written(every_field_set()));
  ASSERT_EQ(fs_.writes.size(), 1u);
  EXPECT_EQ(fs_.writes[0].first, file_);
  EXPECT_TRUE(fs_.writes[0].second) << "not an atomic write";
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp_.path()), fs::directory_iterator()), 1);
  auto read = read_global_config(fs_);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, every_field_set());
}

// Each step of the atomic save (temporary file, sync, rename) can fail; the
// previous file then stays whole.
TEST_F(GlobalConfigOnDisk, AFailedSaveLeavesThePreviousFile) {
  // The default record's bytes, which stay in place whenever a save fails.
  const std::string before = written(GlobalConfig{});
  test_support::write_file(file_, before);
  {
    // With no fault set, a save passes through exactly one write, one sync and one rename.
    test_support::FaultyFileSystem faulty(fs_);
    ASSERT_TRUE(save_global_config(every_field_set(), faulty, false));
    EXPECT_EQ(faulty.count(test_support::FsStep::Write), 1);
    EXPECT_EQ(faulty.count(test_support::FsStep::Sync), 1);
    EXPECT_EQ(faulty.count(test_support::FsStep::Rename), 1);
  }
  EXPECT_EQ(test_support::read_file(file_), written(every_field_set()));
  for (auto step :
       {test_support::FsStep::Write, test_support::FsStep::Sync, test_support::FsStep::Rename}) {
    test_support::write_file(file_, before);
    test_support::FaultyFileSystem faulty(fs_);
    // Each pass fails one step with an I/O error, so each step's failure is shown to return an Fs
    // error and keep the earlier bytes.
    faulty.fail(step, 1, std::make_error_code(std::errc::io_error));
    auto saved = save_global_config(every_field_set(), faulty, false);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, GlobalConfigError::Kind::Fs);
    EXPECT_EQ(test_support::read_file(file_), before);
  }
}

// A text that is not UTF-8 cannot be written as JSON: the writer says so
// instead of changing it, and the save writes nothing.
TEST_F(GlobalConfigOnDisk, ATextThatIsNotUtf8IsNotWritten) {
  GlobalConfig config;
  // A lone 0xff byte is not valid UTF-8.
  config.api_key = "\xff";
  auto bytes = write_global_config(config);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().text(), "string is not valid UTF-8");
  auto saved = save_global_config(config, fs_, false);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, GlobalConfigError::Kind::Json);
  EXPECT_TRUE(fs_.writes.empty());
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(GlobalConfigOnDisk, ABlockedSaveLeavesTheFileAlone) {
  // A user's own text, which is not even a valid record, must survive a blocked save byte for byte
  // and keep its modification time.
  const std::string users = "{\"rlhf\": \"user's own\"}";
  test_support::write_file(file_, users);
  const auto modified = fs::last_write_time(file_);
  auto saved = save_global_config(every_field_set(), fs_, /*write_blocked=*/true);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, GlobalConfigError::Kind::CouldNotWriteConfig);
  EXPECT_TRUE(fs_.writes.empty());
  EXPECT_EQ(test_support::read_file(file_), users);
  EXPECT_EQ(fs::last_write_time(file_), modified);
}

TEST_F(GlobalConfigOnDisk, ReadFailuresAreFsOrJson) {
  // No file yet: an Fs error whose I/O code means not found.
  auto missing = read_global_config(fs_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, GlobalConfigError::Kind::Fs);
  EXPECT_TRUE(platform::is_not_found(missing.error().fs->io.code));

  // A file that is not UTF-8 fails in the file layer, as Fs, not as Json.
  test_support::write_file(file_, "{\"version\": \"\xff\"}");
  auto not_utf8 = read_global_config(fs_);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().kind, GlobalConfigError::Kind::Fs);

  // Valid JSON with a wrong type fails as Json, with the reader's text.
  test_support::write_file(file_, "{\"rlhf\": 1}");
  auto wrong_type = read_global_config(fs_);
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error().kind, GlobalConfigError::Kind::Json);
  EXPECT_EQ(wrong_type.error().json->text(), "invalid type: integer `1`, expected a boolean");

  // A missing config folder is an Fs error for both a read and a save.
  auto no_folder = read_global_config(NoConfigFolder());
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().kind, GlobalConfigError::Kind::Fs);
  auto no_save = save_global_config(GlobalConfig{}, NoConfigFolder(), false);
  ASSERT_FALSE(no_save);
  EXPECT_EQ(no_save.error().kind, GlobalConfigError::Kind::Fs);
}

}  // namespace
}  // namespace global_config
