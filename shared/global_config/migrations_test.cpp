/*
 * Checks each migration rule on its own. Every test starts from a record that no rule touches and
 * clears or alters one field. The git lookup is a fake that answers from a map and records every
 * source it is asked for, so the tests can assert the order of the questions and that settled
 * records never consult git.
 */
#include "shared/global_config/migrations.h"

#include <gtest/gtest.h>

#include <map>

#include "base/test_support/captured_log.h"

namespace global_config {
namespace {

using Source = GitUser::Source;
using Hosted = HostedDiveCompletionsEnabled;

// A record that no rule touches.
GlobalConfig settled() {
  GlobalConfig config;
  config.dive_completions_work_mode = DiveCompletionsWorkMode::Hybrid;
  config.enable_telemetry = false;
  config.guuid = "g";
  config.gusr = GitUser{Source::egc, "e"};
  config.corvane_hub_port = 1123;
  return config;
}

// Answers for the files that exist; counts the questions.
struct FakeGit {
  std::map<Source, std::string> files;
  std::vector<Source> asked;
  GitEmailLookup lookup() {
    // The lambda captures `this`, so the FakeGit must outlive the lookup it returns. Each call
    // records the source before it searches the map, so sources that find nothing are recorded
    // too.
    return [this](Source s) -> std::optional<std::string> {
      asked.push_back(s);
      auto it = files.find(s);
      if (it == files.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST(Migrations, WorkModeFollowsTheHostedSetting) {
  struct Case {
    std::optional<Hosted> hosted;
    DiveCompletionsWorkMode mode;
  };
  // ForWhitelistOnly counts as hosted like Enabled. Only Disabled and an absent setting fall back
  // to LocalOnly.
  for (const Case& c : {Case{Hosted::Enabled, DiveCompletionsWorkMode::CloudOnly},
                        Case{Hosted::ForWhitelistOnly, DiveCompletionsWorkMode::CloudOnly},
                        Case{Hosted::Disabled, DiveCompletionsWorkMode::LocalOnly},
                        Case{std::nullopt, DiveCompletionsWorkMode::LocalOnly}}) {
    GlobalConfig config = settled();
    config.dive_completions_work_mode.reset();
    if (c.hosted) config.hosted_dive_completions_enabled = *c.hosted;
    test_support::CapturedLog log;
    FakeGit git;
    EXPECT_TRUE(migrate_global_config(config, git.lookup()));
    EXPECT_EQ(config.dive_completions_work_mode, c.mode);
    // The exact captured output: the DEBUG line that always opens the migration, followed by the
    // INFO line of the work-mode rule.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "DEBUG global_config::config_migrations Migrating configuration "
                               "properties if necessary...",
                               "INFO global_config::config_migrations Migrating "
                               "\"dive_completions_work_mode\"..."}));
  }
}

TEST(Migrations, HubPortAndTelemetry) {
  struct Case {
    std::optional<std::uint16_t> port;
    std::optional<std::uint16_t> after;
    bool changed;
  };
  // The case 5554 shows that only the exact old port moves. An absent port stays absent and is no
  // change.
  for (const Case& c : {Case{5555, 1123, true}, Case{5554, 5554, false}, Case{1123, 1123, false},
                        Case{std::nullopt, std::nullopt, false}}) {
    GlobalConfig config = settled();
    config.corvane_hub_port = c.port;
    FakeGit git;
    EXPECT_EQ(migrate_global_config(config, git.lookup()), c.changed);
    EXPECT_EQ(config.corvane_hub_port, c.after);
    // Port and telemetry rules never consult git, because the settled record already has its git
    // fields.
    EXPECT_TRUE(git.asked.empty());
  }
  // These cases expect telemetry on exactly when the generation is 17 or more, so 16 and 17
  // bracket that boundary.
  for (std::uint64_t generation : {16, 17, 62}) {
    GlobalConfig config = settled();
    config.enable_telemetry.reset();
    config.generation = generation;
    FakeGit git;
    EXPECT_TRUE(migrate_global_config(config, git.lookup()));
    EXPECT_EQ(config.enable_telemetry, generation >= 17);
  }
}

// A lookup that finds nothing sets nothing, so it is no change: the shared
// file is not rewritten at every start of a machine without git.
TEST(Migrations, GitIdentityCountsOnlyWhenFound) {
  struct Case {
    std::map<Source, std::string> files;
    std::optional<std::string> guuid;
    std::optional<GitUser> gusr;
    bool changed;
    std::vector<Source> asked;
  };
  // The expected question lists trace the loop. With no files, dgc is asked for guuid and again
  // first for gusr, then every other source is tried. With egc present, the search stops at egc.
  // With dgc present, both fields come from the two dgc answers.
  for (const Case& c : {
           Case{{},
                std::nullopt,
                std::nullopt,
                false,
                {Source::dgc, Source::dgc, Source::dcgdc, Source::egc, Source::ulegc}},
           Case{{{Source::egc, "e1"}, {Source::ulegc, "u1"}},
                std::nullopt,
                GitUser{Source::egc, "e1"},
                true,
                {Source::dgc, Source::dgc, Source::dcgdc, Source::egc}},
           Case{{{Source::dgc, "d1"}},
                "d1",
                GitUser{Source::dgc, "d1"},
                true,
                {Source::dgc, Source::dgc}},
       }) {
    GlobalConfig config = settled();
    config.guuid.reset();
    config.gusr.reset();
    FakeGit git{c.files, {}};
    EXPECT_EQ(migrate_global_config(config, git.lookup()), c.changed);
    EXPECT_EQ(config.guuid, c.guuid);
    EXPECT_EQ(config.gusr, c.gusr);
    EXPECT_EQ(git.asked, c.asked);
  }
}

TEST(Migrations, ASettledRecordIsNotChanged) {
  GlobalConfig config = settled();
  // A lookup that would answer is available, yet the settled record must come back equal and git
  // must not be asked at all.
  FakeGit git{{{Source::dgc, "d"}}, {}};
  EXPECT_FALSE(migrate_global_config(config, git.lookup()));
  EXPECT_EQ(config, settled());
  EXPECT_TRUE(git.asked.empty());
}

}  // namespace
}  // namespace global_config
