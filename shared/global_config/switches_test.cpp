/*
 * Table tests for reading the client property and for the inline-suggestion and snippet switches.
 * The `experiment` helper builds an experiment configuration with a given source and named flag
 * values, and `at` builds a default record that differs only in generation. Each case carries a
 * label or key values that are streamed on failure, so a broken case can be told apart within its
 * loop.
 */
#include "shared/global_config/switches.h"

#include <gtest/gtest.h>

namespace global_config {
namespace {

using defaults::ExperimentSource;

// Each pair becomes a flag with the given JSON value, so a test can supply a boolean or text of
// the same name.
defaults::Configuration experiment(ExperimentSource source,
                                   std::vector<std::pair<std::string, json::Value>> flags = {}) {
  defaults::Configuration out;
  out.experiment_source = source;
  for (auto& [name, value] : flags) out.flags[name] = defaults::Parameter{value, std::nullopt};
  return out;
}

GlobalConfig at(std::uint64_t generation) {
  GlobalConfig config;
  config.generation = generation;
  return config;
}

TEST(ClientProperty, OnlyAStringCounts) {
  analytics_event::PropertyMap map;
  EXPECT_EQ(client_property_text(map), std::nullopt);
  // A number under "client" yields nothing; inserting a string afterwards makes it readable.
  map.insert("client", json::Value(3));
  EXPECT_EQ(client_property_text(map), std::nullopt);
  map.insert("client", json::Value("vscode"));
  EXPECT_EQ(client_property_text(map), "vscode");
}

TEST(InlineSuggestionsSwitch, SourcesInTheirOrder) {
  const std::optional<std::string> none;
  const std::optional<std::string> vscode = "vscode";
  const auto flag_on =
      experiment(ExperimentSource::API, {{"inline_suggestions_mode_enabled", true}});
  const auto flag_text =
      experiment(ExperimentSource::API, {{"inline_suggestions_mode_enabled", "true"}});
  const auto client_off =
      experiment(ExperimentSource::API, {{"inline_suggestions_mode_enabled.vscode", false}});
  const auto client_on =
      experiment(ExperimentSource::API, {{"inline_suggestions_mode_enabled.vscode", true}});
  const auto no_flags = experiment(ExperimentSource::Hardcoded);
  GlobalConfig key_off = at(62);
  key_off.inline_suggestions_mode = false;
  GlobalConfig empty_list = at(62);
  // An empty client list is still a present list, so it turns the mode off even though the
  // experiment flag is true.
  empty_list.inline_suggestions_mode_clients =
      InlineSuggestionsModeClients{{}, json::Value::object()};
  GlobalConfig other_client = at(1);
  other_client.inline_suggestions_mode_clients =
      InlineSuggestionsModeClients{{"sublime"}, json::Value::object()};
  struct Case {
    const char* what;
    GlobalConfig config;
    std::optional<std::string> client;
    const defaults::Configuration* experiment;
    bool on;
  };
  // The cases run in source order: record key, client list, experiment flag, missing client,
  // client flag, then the feature table. The rows at generations 48, 49 and 50 pin the table's
  // answers for the generic and per-client features.
  for (const Case& c : {
           Case{"key false beats flag true", key_off, vscode, &flag_on, false},
           Case{"empty client list", empty_list, vscode, &flag_on, false},
           Case{"list of another client", other_client, vscode, &no_flags, true},
           Case{"flag true", at(1), vscode, &flag_on, true},
           Case{"no client, generation 1", at(1), none, &no_flags, true},
           Case{"no client, generation 0", GlobalConfig{}, none, &no_flags, true},
           Case{"text flag is ignored", at(1), none, &flag_text, true},
           Case{"text flag, client decides by table", at(48), vscode, &flag_text, false},
           Case{"vscode at 48", at(48), vscode, &no_flags, false},
           Case{"vscode at 49", at(49), vscode, &no_flags, true},
           Case{"other client at 49", at(49), "sublime", &no_flags, false},
           Case{"any client at 50", at(50), "sublime", &no_flags, true},
           Case{"client flag false at 50", at(50), vscode, &client_off, false},
           Case{"client flag true at 1", at(1), vscode, &client_on, true},
           Case{"client name case kept", at(1), "VSCode", &client_on, false},
       }) {
    EXPECT_EQ(is_inline_suggestions_mode_enabled(c.config, c.client, *c.experiment), c.on)
        << c.what;
  }
}

TEST(SnippetSwitch, SourceOverrideAndGeneration) {
  constexpr const char* kOverride = "snippet_suggestions_is_enabled_by_generation_remote_override";
  struct Case {
    ExperimentSource source;
    std::optional<json::Value> override_value;
    std::uint64_t generation;
    bool on;
  };
  for (const Case& c : {
           // Hardcoded and Unknown sources are off at any generation, while API and
           // APIErrorResponse both count as settled. Generations 61 and 62 are on and 60 and 63
           // are off. A true override cannot turn on generation 60, and the text "false" is
           // ignored.
           Case{ExperimentSource::Hardcoded, std::nullopt, 62, false},
           Case{ExperimentSource::Unknown, std::nullopt, 61, false},
           Case{ExperimentSource::API, std::nullopt, 61, true},
           Case{ExperimentSource::API, std::nullopt, 62, true},
           Case{ExperimentSource::APIErrorResponse, std::nullopt, 61, true},
           Case{ExperimentSource::APIErrorResponse, std::nullopt, 62, true},
           Case{ExperimentSource::API, std::nullopt, 60, false},
           Case{ExperimentSource::API, std::nullopt, 63, false},
           Case{ExperimentSource::API, json::Value(true), 60, false},
           Case{ExperimentSource::API, json::Value(false), 61, false},
           Case{ExperimentSource::API, json::Value("false"), 61, true},
       }) {
    std::vector<std::pair<std::string, json::Value>> flags;
    // The override flag is added only when a case supplies one, so "no flag" and "flag with a
    // value" stay distinct.
    if (c.override_value) flags.emplace_back(kOverride, *c.override_value);
    EXPECT_EQ(snippets_enabled_by_generation(experiment(c.source, flags), at(c.generation)), c.on)
        << static_cast<int>(c.source) << " " << c.generation;
  }
}

}  // namespace
}  // namespace global_config
