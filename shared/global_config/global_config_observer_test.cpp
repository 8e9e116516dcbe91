/*
 * Tests for global_config_properties and its helpers. Each test builds an Inputs whose sources are
 * lambdas over its own fields, changes only the fields it needs, runs the properties into a
 * PropertyMap and checks the JSON, so both key order and values are pinned. The tables cover
 * snippets, line completions, alpha, suggestions per popup, model size by memory, spans rounded
 * toward zero, instant text, the filter list, the alternative identity and the other-assistant
 * key. The last test runs GlobalConfigSources::process over a real temporary folder, so the
 * heartbeat file time and the fault state under the lock are read as the program reads them.
 */
#include "shared/global_config/global_config_observer.h"

#include <gtest/gtest.h>

#include <map>

#include "base/mock_fs/file_system.h"
#include "base/test_support/temp_dir.h"

namespace global_config {
namespace {

using analytics_event::Json;
using analytics_event::PropertyMap;
using namespace std::chrono_literals;

// Only raw_input is set; the filter list property joins the raw inputs with commas, so masks "A"
// and "B" give "A,B".
FileExclusionMask mask(std::string raw_input) {
  FileExclusionMask m;
  m.raw_input = std::move(raw_input);
  return m;
}

// 2024-05-06T07:08:09.5Z
constexpr UtcTime kCreated = UtcTime(1714979289'500'000'000ns);

// Inputs given in full; each test changes what it needs.
struct Inputs {
  // Only creation_time is set, so every optional field starts unset; creation_time feeds "time",
  // "timeStamp" and seconds_since_installation.
  GlobalConfig config = [] {
    GlobalConfig c;
    c.creation_time = kCreated;
    return c;
  }();
  // Unset by default: the properties then take now as the last activity, so last_heartbeat shows
  // now's text.
  std::optional<UtcTime> heartbeat;
  // 50h30min after creation: 50.5 × 3600 = 181800 seconds, 50 whole hours and 2 whole days.
  UtcTime now = kCreated + 50h + 30min;
  // Experiment flags by name; a name missing from the map reads as nullopt, which differs from a
  // flag set to false.
  std::map<std::string, bool> flags;
  bool inline_mode = true;
  bool by_generation = false;
  // 16,000,000 KiB is far above the 8000 KiB limit, so an unset model size reads "Small".
  std::uint64_t memory_kib = 16'000'000;
  bool fault = false;
  std::vector<std::string> copilot_clients;

  // Each lambda captures this, so it reads the field's value at the time of the call: a field
  // changed after sources() shows in the next read. The Inputs must outlive the returned sources.
  GlobalConfigSources sources() const {
    GlobalConfigSources s;
    s.snapshot = [this] { return config; };
    s.last_heartbeat = [this] { return heartbeat; };
    s.now = [this] { return now; };
    s.experiment_flag = [this](std::string_view name) -> std::optional<bool> {
      auto it = flags.find(std::string(name));
      if (it == flags.end()) return std::nullopt;
      return it->second;
    };
    s.inline_suggestions_mode = [this](const GlobalConfig&) { return inline_mode; };
    s.snippets_enabled_by_generation = [this] { return by_generation; };
    s.total_memory_kib = [this] { return memory_kib; };
    s.in_fault_state = [this] { return fault; };
    // True only for a client text that is listed in copilot_clients.
    s.detect_copilot = [this](const std::string& client) {
      return std::find(copilot_clients.begin(), copilot_clients.end(), client) !=
             copilot_clients.end();
    };
    return s;
  }
  // The map is taken by value so a caller can prefill it, for instance with "client"; the
  // prefilled keys keep their place ahead of the added properties.
  Json properties(PropertyMap map = {}) const {
    global_config_properties(map, sources());
    return map.to_json();
  }
};

// The full ordered output with every optional field unset: heartbeat at now gives 2 days and 50
// hours; suggestions per popup is 2 without a generation; the work mode key is left out; has_cp is
// absent because the map has no client.
TEST(GlobalConfigProperties, EveryOptionalFieldUnset) {
  Inputs in;
  EXPECT_EQ(in.properties().dump(),
            R"({"last_heartbeat":"2024-05-08T09:38:09.500Z","days_since_first_heartbeat":2,)"
            R"("hours_since_first_heartbeat":50,"seconds_since_installation":181800,)"
            R"("hub_version":9,"time":"2024-05-06T07:08:09.500Z","snippets_enabled":true,)"
            R"("line_completions_enabled":false,"beta_enabled":false,"local_enabled":false,)"
            R"("old_cloud_enabled":true,"cloud_enabled":true,"generation":null,)"
            R"("local_model_size":"Small","telemetryEnabled":false,)"
            R"("timeStamp":"1714979289500000000","preferences_numberOfSuggestionsPerPopup":2,)"
            R"("preferences_extensions_filter_list":null,)"
            R"("preferences_omit_prefix_suggestions":null,"preferences_dive_cloud":null,)"
            R"("preferences_dive_local":"Unset","preferences_inline_suggestions_mode":true,)"
            R"("preferences_hybrid_rendering_mode":null,"is_alpha":false,"guuid":null,)"
            R"("has_git_repos":null,"alternative_guuid":null,"is_config_in_fault_state":false})");
}

// "client" stays first and has_cp comes last. A heartbeat 36h after creation gives 1 day, 36 hours
// and 2024-05-07T19:08:09.500Z. local_enabled is false despite LocalEnabled::Yes because the work
// mode is CloudOnly, while preferences_dive_local still reports the stored "Yes".
TEST(GlobalConfigProperties, EveryFieldSetAndAClientWithCopilot) {
  Inputs in;
  GlobalConfig& c = in.config;
  c.generation = 9999;
  c.beta_enabled = BetaEnabled::Yes;
  c.dive_completions_work_mode = DiveCompletionsWorkMode::CloudOnly;
  c.hosted_dive_completions_enabled = HostedDiveCompletionsEnabled::ForWhitelistOnly;
  c.local_enabled = LocalEnabled::Yes;
  c.local_model_size = LocalModelSize::Medium;
  c.line_suggestions = true;
  c.enable_telemetry = true;
  c.omit_prefix_suggestions = false;
  c.hybrid_rendering_mode = true;
  c.has_git_repos = true;
  c.snippets_enabled_v2 = true;
  c.num_of_suggestions = 3;
  c.exclude_file_masks = ExclusionContainer{{mask("*.md"), mask(".env")}};
  c.guuid = "0123abcd";
  c.gusr = GitUser{GitUser::Source::dcgdc, "d1g"};
  in.heartbeat = kCreated + 36h;
  in.fault = true;
  in.copilot_clients = {"vscode"};
  PropertyMap map;
  map.insert("client", "vscode");
  EXPECT_EQ(in.properties(map).dump(),
            R"({"client":"vscode","last_heartbeat":"2024-05-07T19:08:09.500Z",)"
            R"("days_since_first_heartbeat":1,"hours_since_first_heartbeat":36,)"
            R"("seconds_since_installation":181800,"hub_version":9,)"
            R"("time":"2024-05-06T07:08:09.500Z","snippets_enabled":true,)"
            R"("line_completions_enabled":true,"beta_enabled":true,"local_enabled":false,)"
            R"("old_cloud_enabled":true,"cloud_enabled":true,)"
            R"("preferences_dive_completions_work_mode":"CloudOnly","generation":9999,)"
            R"("local_model_size":"Medium","telemetryEnabled":true,)"
            R"("timeStamp":"1714979289500000000","preferences_numberOfSuggestionsPerPopup":3,)"
            R"("preferences_extensions_filter_list":"*.md,.env",)"
            R"("preferences_omit_prefix_suggestions":false,)"
            R"("preferences_dive_cloud":"ForWhitelistOnly","preferences_dive_local":"Yes",)"
            R"("preferences_inline_suggestions_mode":true,)"
            R"("preferences_hybrid_rendering_mode":true,"is_alpha":true,"guuid":"0123abcd",)"
            R"("has_git_repos":true,"alternative_guuid":{"dcgdc":"d1g"},)"
            R"("is_config_in_fault_state":true,"has_cp":true})");
}

// Only the work mode decides local and cloud: LocalOnly gives local true and both cloud keys
// false; unset, Hybrid and CloudOnly give the opposite. Both flags are set to true, and they
// change none of these.
TEST(GlobalConfigProperties, LocalAndCloudByWorkModeWhateverTheFlags) {
  struct Case {
    std::optional<DiveCompletionsWorkMode> mode;
    bool local, old_cloud, cloud;
  };
  const Case cases[] = {
      {std::nullopt, false, true, true},
      {DiveCompletionsWorkMode::Hybrid, false, true, true},
      {DiveCompletionsWorkMode::CloudOnly, false, true, true},
      {DiveCompletionsWorkMode::LocalOnly, true, false, false},
  };
  for (const auto& c : cases) {
    Inputs in;
    in.config.dive_completions_work_mode = c.mode;
    // Both flags are true here, so in every mode except LocalOnly snippets_enabled comes out true
    // from the flag rule.
    in.flags = {{"snippet_suggestions_opt_out", true}, {"enable_line_suggestions", true}};
    const Json p = in.properties();
    EXPECT_EQ(p["local_enabled"], c.local);
    EXPECT_EQ(p["old_cloud_enabled"], c.old_cloud);
    EXPECT_EQ(p["cloud_enabled"], c.cloud);
    EXPECT_EQ(p.contains("preferences_dive_completions_work_mode"), c.mode.has_value());
    // Snippets never in local-only mode.
    EXPECT_EQ(p["snippets_enabled"], c.mode != DiveCompletionsWorkMode::LocalOnly);
  }
}

// The order checked: inline mode off gives false; otherwise snippets_enabled_v2 decides when set;
// otherwise a missing or true snippet_suggestions_opt_out flag gives true; a false flag leaves the
// choice to by_generation.
TEST(GlobalConfigProperties, SnippetsTable) {
  struct Case {
    bool inline_mode;
    std::optional<bool> v2;
    std::optional<bool> opt_out;
    bool by_generation;
    bool expected;
  };
  const Case cases[] = {
      {false, true, true, true, false},  // inline suggestions off
      {true, false, true, true, false},  // the record's own key
      {true, true, false, false, true},  // the key before the flag
      {true, std::nullopt, std::nullopt, false, true},
      {true, std::nullopt, true, false, true},
      {true, std::nullopt, false, false, false},  // by generation
      {true, std::nullopt, false, true, true},
  };
  for (const auto& c : cases) {
    Inputs in;
    in.inline_mode = c.inline_mode;
    in.config.snippets_enabled_v2 = c.v2;
    // The flag goes into the map only when the case gives one, so nullopt means an absent flag
    // rather than false.
    if (c.opt_out) in.flags["snippet_suggestions_opt_out"] = *c.opt_out;
    in.by_generation = c.by_generation;
    const Json p = in.properties();
    EXPECT_EQ(p["snippets_enabled"], c.expected)
        << c.inline_mode << " " << c.v2.value_or(-1) << " " << c.opt_out.value_or(-1);
    EXPECT_EQ(p["preferences_inline_suggestions_mode"], c.inline_mode);
  }
}

// A stored line_suggestions outranks the flag: the flag true with the field unset gives true, and
// the field set to false gives false.
TEST(GlobalConfigProperties, LineCompletionsAlphaAndTelemetry) {
  Inputs in;
  in.flags["enable_line_suggestions"] = true;
  EXPECT_EQ(in.properties()["line_completions_enabled"], true);
  in.config.line_suggestions = false;
  EXPECT_EQ(in.properties()["line_completions_enabled"], false);

  struct Alpha {
    std::optional<std::uint64_t> generation;
    std::optional<BetaEnabled> beta;
    bool alpha;
  };
  // is_alpha is true only for generation 9999 together with BetaEnabled::Yes; generation 62, or no
  // generation, gives false even with beta on.
  for (const Alpha& a : {Alpha{9999, BetaEnabled::Yes, true}, Alpha{9999, BetaEnabled::No, false},
                         Alpha{9999, std::nullopt, false}, Alpha{62, BetaEnabled::Yes, false},
                         Alpha{std::nullopt, BetaEnabled::Yes, false}}) {
    Inputs alpha;
    alpha.config.generation = a.generation;
    // Beta is set only when the case gives one, so nullopt checks an unset field.
    if (a.beta) alpha.config.beta_enabled = *a.beta;
    EXPECT_EQ(alpha.properties()["is_alpha"], a.alpha);
    EXPECT_EQ(alpha.properties()["beta_enabled"], a.beta == BetaEnabled::Yes);
  }
  // telemetryEnabled follows enable_telemetry; an unset field also gives false in the full output
  // above.
  in.config.enable_telemetry = false;
  EXPECT_EQ(in.properties()["telemetryEnabled"], false);
}

// A stored count wins, and a stored 0 becomes 5, so {0, 28} gives 5 and {7, 28} gives 7. With no
// stored count, generation decides: 28 and 33 give 1; 0, 30 and 32 give 5; 29, 34, 40 and an unset
// generation give 2.
TEST(GlobalConfigProperties, SuggestionsPerPopupTable) {
  struct Case {
    std::optional<std::uint32_t> stored;
    std::optional<std::uint64_t> generation;
    std::int64_t expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 2},
      {std::nullopt, 28, 1},
      {std::nullopt, 29, 2},
      {std::nullopt, 33, 1},
      {std::nullopt, 30, 5},
      {std::nullopt, 0, 5},
      {std::nullopt, 32, 5},
      {std::nullopt, 34, 2},
      {std::nullopt, 40, 2},
      {0, 28, 5},
      {0, std::nullopt, 5},
      {7, 28, 7},
  };
  for (const auto& c : cases) {
    Inputs in;
    in.config.num_of_suggestions = c.stored;
    in.config.generation = c.generation;
    EXPECT_EQ(in.properties()["preferences_numberOfSuggestionsPerPopup"], c.expected)
        << c.stored.value_or(99) << " " << c.generation.value_or(99);
  }
}

// A stored size wins even when memory reads 0. Unset, 8000 KiB or more gives "Small" and anything
// lower gives "XSmall", including the 0 that a failed query returns.
TEST(GlobalConfigProperties, ModelSizeByMemoryInKibWhenUnset) {
  struct Case {
    std::uint64_t kib;
    std::optional<LocalModelSize> stored;
    std::string expected;
  };
  const Case cases[] = {
      {8000, std::nullopt, "Small"},         {7999, std::nullopt, "XSmall"},
      {0, std::nullopt, "XSmall"},  // the query failed
      {0, LocalModelSize::Medium, "Medium"}, {16'000'000, LocalModelSize::XSmall, "XSmall"},
  };
  for (const auto& c : cases) {
    Inputs in;
    in.memory_kib = c.kib;
    in.config.local_model_size = c.stored;
    EXPECT_EQ(in.properties()["local_model_size"], c.expected) << c.kib;
  }
}

// Spans are truncated toward zero, not floored. A heartbeat 36h500ms before creation gives -36
// hours and -1 day, not -37 and -2. 47h59m gives 1 day and 47 hours. A now 1.5 s before creation
// gives -1 second.
TEST(GlobalConfigProperties, HeartbeatSpansRoundTowardZero) {
  struct Case {
    std::chrono::nanoseconds heartbeat_after_creation;
    std::int64_t days, hours;
  };
  const Case cases[] = {
      {-36h, -1, -36},  {-(36h + 500ms), -1, -36}, {-59min - 59s - 999ms, 0, 0},
      {1h - 1ns, 0, 0}, {47h + 59min, 1, 47},      {0ns, 0, 0},
  };
  for (const auto& c : cases) {
    Inputs in;
    in.heartbeat = kCreated + c.heartbeat_after_creation;
    const Json p = in.properties();
    EXPECT_EQ(p["days_since_first_heartbeat"], c.days) << c.heartbeat_after_creation.count();
    EXPECT_EQ(p["hours_since_first_heartbeat"], c.hours) << c.heartbeat_after_creation.count();
  }
  // An install in the future of this clock counts back from it.
  Inputs later;
  later.now = kCreated - 1500ms;
  // 18446744073 seconds span the full range; the difference taken in int64 nanoseconds would
  // exceed its range.
  EXPECT_EQ(later.properties()["seconds_since_installation"], -1);
  // Instants far apart do not overflow.
  EXPECT_EQ(whole_seconds_between(UtcTime::min(), UtcTime::max()), 18446744073);
}

// Fraction digits come in groups of 3: none for a zero fraction, 3 for .123, 6 for .1234 written
// as .123400, and 9 otherwise. One nanosecond before the epoch gives the previous second with
// .999999999.
TEST(GlobalConfigProperties, InstantTextTable) {
  const std::map<std::int64_t, std::string> cases = {
      {1709622489'000'000'000, "2024-03-05T07:08:09Z"},
      {1709622489'123'000'000, "2024-03-05T07:08:09.123Z"},
      {1709622489'123'400'000, "2024-03-05T07:08:09.123400Z"},
      {1709622489'123'456'789, "2024-03-05T07:08:09.123456789Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& [nanos, text] : cases) {
    EXPECT_EQ(instant_text(UtcTime(std::chrono::nanoseconds(nanos))), text);
  }
}

TEST(GlobalConfigProperties, FilterListAndAlternativeIdentity) {
  Inputs in;
  // An empty container gives "" while an unset one gives null, as in the full output.
  in.config.exclude_file_masks = ExclusionContainer{};
  EXPECT_EQ(in.properties()["preferences_extensions_filter_list"], "");
  in.config.exclude_file_masks->masks = {mask("A"), mask("B")};
  EXPECT_EQ(in.properties()["preferences_extensions_filter_list"], "A,B");
  // The alternative identity is an object with one key, the source's name from kGitUserSources at
  // the source's index, mapped to the stored value.
  for (auto source : {GitUser::Source::dgc, GitUser::Source::dcgdc, GitUser::Source::egc,
                      GitUser::Source::ulegc}) {
    in.config.gusr = GitUser{source, "h"};
    EXPECT_EQ(in.properties()["alternative_guuid"],
              Json({{std::string(kGitUserSources[static_cast<std::size_t>(source)]), "h"}}));
  }
  in.config.hosted_dive_completions_enabled = HostedDiveCompletionsEnabled::Disabled;
  in.config.local_enabled = LocalEnabled::No;
  EXPECT_EQ(in.properties()["preferences_dive_cloud"], "Disabled");
  EXPECT_EQ(in.properties()["preferences_dive_local"], "No");
}

// has_cp is added only when the map's "client" is a string: a number 7 or no client leaves the key
// out, and a text asks detect_copilot.
TEST(GlobalConfigProperties, OtherAssistantOnlyForAClientText) {
  Inputs in;
  in.copilot_clients = {"intellij"};
  PropertyMap number;
  number.insert("client", 7);
  EXPECT_FALSE(in.properties(number).contains("has_cp"));
  EXPECT_FALSE(in.properties().contains("has_cp"));
  PropertyMap text;
  text.insert("client", "intellij");
  EXPECT_EQ(in.properties(text)["has_cp"], true);
  // Inserting "client" again replaces its value, so "vscode", which is not listed, gives false.
  text.insert("client", "vscode");
  EXPECT_EQ(in.properties(text)["has_cp"], false);
}

// A second call on the same map updates the values in place and keeps the key order, as the new
// generation 33 shows.
TEST(GlobalConfigProperties, ASecondCallOnTheSameMapKeepsThePlaces) {
  Inputs in;
  PropertyMap map;
  map.insert("client", "vscode");
  global_config_properties(map, in.sources());
  std::vector<std::string> first;
  for (const auto& [key, value] : map) first.push_back(key);
  in.config.generation = 33;
  global_config_properties(map, in.sources());
  std::vector<std::string> second;
  for (const auto& [key, value] : map) second.push_back(key);
  EXPECT_EQ(first, second);
  EXPECT_EQ(*map.find("generation"), 33);
}

// The running program's sources over a state: the file time of
// "last_heartbeat" in its config folder, the fault state under its lock.
TEST(GlobalConfigProperties, TheProcessSourcesReadTheHeartbeatFileAndTheFaultState) {
  // The temporary folder serves as the config folder, so "last_heartbeat" is looked up there.
  test_support::TempDir dir("observer");
  mock_fs::FileSystemWithOverrides fs(std::nullopt, dir.path());
  // process(handle) keeps reading through the shared slot, so state changed later, such as the
  // fault fields below, shows in the next call.
  auto handle = std::make_shared<GlobalConfigSlot>();
  handle->state.fs = &fs;
  handle->state.config.creation_time = kCreated;
  const auto sources = GlobalConfigSources::process(handle);

  EXPECT_EQ(sources.last_heartbeat(), std::nullopt);
  const UtcTime now = sources.now();
  PropertyMap map;
  global_config_properties(map, sources);
  // Without the file the last activity is now: the spans count to now.
  const auto seconds = map.find("seconds_since_installation")->get<std::int64_t>();
  // The properties read their own now after `now`, so the span is at least the one to `now`.
  EXPECT_GE(seconds, whole_seconds_between(kCreated, now));
  // With no file the heartbeat equals now, so the hours come from the same span: seconds / 3600,
  // truncated.
  EXPECT_EQ(map.find("hours_since_first_heartbeat")->get<std::int64_t>(), seconds / 3600);

  // The file's content is not read; only its modification time, set here to 36h before creation,
  // becomes the heartbeat.
  test_support::write_file(dir / kLastHeartbeatFile, "");
  const auto written = std::chrono::file_clock::from_sys(
      std::chrono::sys_time<std::chrono::nanoseconds>(kCreated - 36h));
  std::filesystem::last_write_time(
      dir / kLastHeartbeatFile,
      std::chrono::time_point_cast<std::filesystem::file_time_type::duration>(written));
  EXPECT_EQ(sources.last_heartbeat(), kCreated - 36h);
  global_config_properties(map, sources);
  // A heartbeat 36h before install gives -1 day, -36 hours and the text 2024-05-04T19:08:09.500Z.
  EXPECT_EQ(*map.find("days_since_first_heartbeat"), -1);
  EXPECT_EQ(*map.find("hours_since_first_heartbeat"), -36);
  EXPECT_EQ(*map.find("last_heartbeat"), "2024-05-04T19:08:09.500Z");

  struct Fault {
    bool blocked;
    std::optional<std::string> text;
    bool in_fault;
  };
  // The fault state holds only when the write is blocked and a fault text is present; either one
  // alone gives false.
  for (const Fault& f : {Fault{true, "Json(...)", true}, Fault{false, "Json(...)", false},
                         Fault{true, std::nullopt, false}, Fault{false, std::nullopt, false}}) {
    handle->state.write_blocked = f.blocked;
    handle->state.fault = f.text;
    EXPECT_EQ(sources.in_fault_state(), f.in_fault);
  }
}

}  // namespace
}  // namespace global_config
