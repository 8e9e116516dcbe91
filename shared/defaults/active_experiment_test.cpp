/*
 * Checks the slot's policy against real files in a temporary storage folder: default at first use,
 * repeated reads while provisional, none once settled, and flag() never reading. A stress test
 * feeds the slot numbered configurations from several threads to show readers only ever see whole
 * ones. Process-slot tests run in child processes so each starts with no slot built.
 */
#include "shared/defaults/active_experiment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/test_support/temp_dir.h"
#include "shared/defaults/testing/storage_fixture.h"

namespace defaults {
namespace {

namespace fs = std::filesystem;
using ::testing::SizeIs;

// The folder is created so store() can write the active experiment file.
class ActiveExperiment : public testing::StorageFixture {
 protected:
  void SetUp() override {
    StorageFixture::SetUp();
    fs::create_directories(defaults_folder());
  }
  fs::path file() const { return prefs_file(kActiveExperimentName); }
  void store(std::string_view text) { test_support::write_file(file(), text); }
};

// Nothing is stored, so the slot starts from default_experiment(), which is provisional.
TEST_F(ActiveExperiment, TheDefaultIsInstalledWhenNothingIsStoredAndTheFileIsTriedAgain) {
  ActiveExperimentSlot slot(read_active_experiment);
  auto config = slot.current();
  EXPECT_EQ(*config, default_experiment());
  EXPECT_EQ(config->experiment, "default");
  EXPECT_EQ(config->variation, "GA");
  EXPECT_EQ(config->experiment_source, ExperimentSource::Hardcoded);
  EXPECT_FALSE(slot.flag("f"));

  // Stored later: the next current() publishes it, without the stored start
  // (the default in force had none).
  store(R"({"experiment":"e","variation":"v","flags":{"f":{"value":1}},)"
        R"("experiment_start":"2024-03-01T10:00:00Z"})");
  EXPECT_FALSE(slot.flag("f"));  // flag lookups never read storage
  config = slot.current();
  EXPECT_EQ(config->experiment, "e");
  // The start carried over is that of the default in force, which had none, so the stored start is
  // dropped.
  EXPECT_FALSE(config->experiment_start);
  // Once current() has published, flag() sees the stored flags.
  ASSERT_TRUE(slot.flag("f"));
  EXPECT_EQ(slot.flag("f")->value, json::Value(1));
}

TEST_F(ActiveExperiment, AProvisionalConfigurationIsReadAgainAndKeepsTheFirstStart) {
  // The +02:00 offset is applied, so the start is 7200 seconds below the same clock time written
  // with Z (compare 1709287200 in the process test).
  store(R"({"experiment":"e","variation":"v","experiment_start":"2024-03-01T10:00:00+02:00"})");
  ActiveExperimentSlot slot(read_active_experiment);
  auto first = slot.current();
  ASSERT_TRUE(first->experiment_start);
  EXPECT_EQ(first->experiment_start->utc_seconds(), 1709280000);
  // No experiment_source key decodes to Unknown, so the slot stays provisional and reads again.
  EXPECT_EQ(first->experiment_source, ExperimentSource::Unknown);

  store(R"({"experiment":"e2","variation":"v","experiment_start":"2030-01-01T00:00:00Z"})");
  auto second = slot.current();
  EXPECT_EQ(second->experiment, "e2");
  // The second stored start is ignored in favour of the one installed first.
  EXPECT_EQ(second->experiment_start, first->experiment_start);
  // Each read publishes a fresh copy, even of unchanged content; the replaced
  // one lives on for whoever holds it.
  auto third = slot.current();
  EXPECT_NE(third.get(), second.get());
  EXPECT_EQ(*third, *second);
  EXPECT_EQ(first->experiment, "e");

  // A faulty file leaves the configuration in force and warns at every call.
  store(R"({"experiment":"e3","variation":"v","experiment_source":"api"})");
  EXPECT_EQ(slot.current()->experiment, "e2");
  EXPECT_EQ(slot.current()->experiment, "e2");
  // The configuration in force stays provisional, so both calls read the faulty file and each logs
  // one warning.
  EXPECT_THAT(warnings(), SizeIs(2));
}

// Each settled source is tried with a fresh slot built from a file naming it.
TEST_F(ActiveExperiment, ASettledConfigurationIsNeverReadAgain) {
  for (const char* source : {"API", "APIErrorResponse"}) {
    store(std::string(R"({"experiment":"e","variation":"v","experiment_source":")") + source +
          R"(","flags":{"Flag":{"value":null}}})");
    ActiveExperimentSlot slot(read_active_experiment);
    auto first = slot.current();
    store(R"({"experiment":"other","variation":"v"})");
    // Same pointer means nothing was read or published after the change on disk.
    EXPECT_EQ(slot.current().get(), first.get()) << source;
    // Even a missing file goes unnoticed once settled.
    fs::remove(file());
    EXPECT_EQ(slot.current().get(), first.get()) << source;

    auto flag = slot.flag("Flag");
    ASSERT_TRUE(flag) << source;
    EXPECT_TRUE(flag->value.is_null());  // present, with a null value
    // Lookups are exact: a different case or a prefix finds nothing.
    EXPECT_FALSE(slot.flag("flag")) << source;
    EXPECT_FALSE(slot.flag("Fla")) << source;
  }
}

// Configurations whose every part names the same number: a reader that saw
// parts of two configurations would find two numbers.
Configuration numbered(std::uint64_t n) {
  Configuration config;
  config.experiment = "e" + std::to_string(n);
  config.variation = "v" + std::to_string(n);
  config.flags = {{"n", Parameter{json::Value(n), std::to_string(n)}}};
  for (std::uint64_t i = 0; i < n % 4; ++i) {
    config.messages.push_back(Message{std::to_string(n), MessagePlacement::Hub, {}, {}, {}, {}, n});
  }
  config.experiment_source = ExperimentSource::Unknown;
  return config;
}

// True only when every part names the same number as the experiment, which holds only for an
// untorn configuration.
bool whole(const Configuration& config) {
  const std::string n = config.experiment.substr(1);
  if (config.variation != "v" + n) return false;
  auto flag = config.flags.find("n");
  if (flag == config.flags.end() || flag->second.variant_name != n) return false;
  if (std::to_string(flag->second.value.get<std::uint64_t>()) != n) return false;
  for (const auto& message : config.messages) {
    if (message.id != n || std::to_string(*message.duration_seconds) != n) return false;
  }
  // Message count must match n % 4, e.g. "e7" needs 3 messages.
  return config.messages.size() == std::stoull(n) % 4;
}

// Every read draws a new number, so each publication differs from the one it replaces.
TEST(ActiveExperimentThreads, ReadersOnSeveralThreadsSeeWholeConfigurationsOnly) {
  std::atomic<std::uint64_t> next{0};
  ActiveExperimentSlot slot([&]() -> std::optional<Configuration> {
    return numbered(next.fetch_add(1, std::memory_order_relaxed));
  });

  // Three of the six threads publish, 3000 times each.
  constexpr int kThreads = 6;
  constexpr int kRounds = 3000;
  std::atomic<int> broken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto held = slot.current();  // kept across many publications
      const Configuration copy = *held;
      for (int i = 0; i < kRounds; ++i) {
        // Half the threads publish (each current() of a provisional
        // configuration reads and publishes), half only look up a flag.
        if (t % 2 == 0 && !whole(*slot.current())) broken.fetch_add(1);
        auto flag = slot.flag("n");
        if (!flag || flag->variant_name != std::to_string(flag->value.get<std::uint64_t>())) {
          broken.fetch_add(1);
        }
      }
      // The configuration held since the start must be unchanged after thousands of replacements,
      // showing published objects are never mutated in place.
      if (*held != copy || !whole(*held)) broken.fetch_add(1);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(broken.load(), 0);
  // Every publishing call reads because Unknown is provisional, giving 3 × 3000 = 9000 reads plus
  // the constructor's and the six initial current() calls, so the counter must exceed 9000.
  EXPECT_GT(next.load(), static_cast<std::uint64_t>(kThreads / 2 * kRounds));
}

// The process's slot exists from the first call on; each case runs in a fresh child.
class ProcessSlot : public ActiveExperiment {
 protected:
  void SetUp() override {
    ActiveExperiment::SetUp();
    // The threadsafe style runs each death test in a freshly started binary, so the process slot
    // is built anew in every child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(ProcessSlot, FlagLookupsSeeOnlyWhatCurrentPublished) {
  // The first flag lookup builds the slot from an empty folder, so the default is in force. The
  // stored API experiment stays invisible to flag() until current() publishes it. Once settled,
  // the later file is ignored.
  EXPECT_EXIT(
      {
        bool ok = !experiment_flag("f") && *current_active_experiment() == default_experiment();
        store(R"({"experiment":"e","variation":"v","experiment_source":"API",)"
              R"("flags":{"f":{"value":"x"}}})");
        ok = ok && !experiment_flag("f");
        ok = ok && current_active_experiment()->experiment == "e";
        ok = ok && experiment_flag("f") && experiment_flag("f")->value == "x";
        store(R"({"experiment":"later","variation":"v"})");
        ok = ok && current_active_experiment()->experiment == "e";
        test_support::leave_child(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ProcessSlot, AStoredExperimentIsInstalledAtFirstUseWithItsStart) {
  store(R"({"experiment":"e","variation":"v","experiment_source":"API",)"
        R"("experiment_start":"2024-03-01T10:00:00Z","flags":{"f":{"value":1}}})");
  // Four threads race on the first lookup; only one builds the slot, from the stored API file, so
  // all four find the flag.
  EXPECT_EXIT(
      {
        // The first use is a flag lookup, from several threads at once.
        std::vector<std::thread> threads;
        std::atomic<int> found{0};
        for (int i = 0; i < 4; ++i) {
          threads.emplace_back([&] {
            // Counts lookups that found the flag; all four must, since the slot is built from the
            // file before any lookup runs.
            if (experiment_flag("f")) found.fetch_add(1);
          });
        }
        for (auto& thread : threads) thread.join();
        auto config = current_active_experiment();
        bool ok = found.load() == 4 && config->experiment_start &&
                  config->experiment_start->utc_seconds() == 1709287200;
        test_support::leave_child(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace defaults
