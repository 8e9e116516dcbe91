/*
 * Exercises the settings slot, with the slot scenarios run inside EXPECT_EXIT children because the
 * slot is process-wide and cannot be unpoisoned. Each failed check ORs its own bit into the exit
 * code. Exit code 0 means every check passed, and a nonzero code names the failures, e.g. 6 for
 * bits 2 and 4.
 */
#include "shared/process_setup/process_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/panic/panic.h"
#include "base/test_support/panic_catcher.h"

namespace process_setup {
namespace {

TEST(ProcessSettings, EventsReachTheRegisteredHandlerOnlyAfterRegistration) {
  EXPECT_EXIT(
      {
        int code = 0;
        try {
          // Nothing is stored yet in the fresh child, so this panics instead of dropping the
          // event.
          emit_process_event(CredentialsRefreshStarted{});
          code |= 1;  // must not get here
        } catch (const panic_support::PanicException& p) {
          if (p.info.message != "process settings were not registered") code |= 2;
        }
        auto settings = std::make_shared<ProcessSettingsValues>();
        int seen = 0;
        settings->process_event_handler_value = [&](ProcessEvent) { ++seen; };
        set_process_settings(settings);
        emit_process_event(CredentialsRefreshStarted{});
        emit_process_event(CredentialsRefreshStarted{});
        if (seen != 2) code |= 4;
        // No handler: the event is dropped.
        set_process_settings(std::make_shared<ProcessSettingsValues>());
        emit_process_event(CredentialsRefreshStarted{});
        if (seen != 2) code |= 8;
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ProcessSettings, AHandlerThatPanicsLeavesTheSlotUnusable) {
  EXPECT_EXIT(
      {
        test_support::PanicCatcher quiet;
        auto settings = std::make_shared<ProcessSettingsValues>();
        settings->process_event_handler_value = [](ProcessEvent) {
          panic_support::panic("handler failed");
        };
        set_process_settings(settings);
        int code = 0;
        try {
          // The handler's panic passes through emit_process_event, which marks the slot poisoned
          // and rethrows it unchanged.
          emit_process_event(CredentialsRefreshStarted{});
        } catch (const panic_support::PanicException& p) {
          if (p.info.message != "handler failed") code |= 1;
        }
        try {
          // Now lock_or_panic refuses before the handler is reached, so the message is the
          // poisoned-lock one.
          emit_process_event(CredentialsRefreshStarted{});
          code |= 2;
        } catch (const panic_support::PanicException& p) {
          if (p.info.message != "process settings lock poisoned") code |= 4;
        }
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ProcessSettings, ValuesAnswerWhatTheyHold) {
  ProcessSettingsValues v;
  v.log_level_value = logging::Level::Debug;
  v.client_metadata_value = {"a=b"};
  // An engaged empty vector, distinct from no value; the checks below see both.
  v.tls_config_value = std::vector<std::string>{};
  v.notification_base_address_value = "https://example.invalid";
  const ProcessSettings& s = v;
  EXPECT_EQ(s.log_level(), logging::Level::Debug);
  EXPECT_THAT(s.client_metadata(), ::testing::ElementsAre("a=b"));
  EXPECT_TRUE(s.tls_config().has_value());
  EXPECT_TRUE(s.tls_config()->empty());
  EXPECT_EQ(s.notification_base_address(), "https://example.invalid");
  // Never set here: sign_in_enabled defaults to true, unlike the other flags.
  EXPECT_TRUE(s.sign_in_enabled());
  EXPECT_FALSE(s.process_event_handler().has_value());
}

}  // namespace
}  // namespace process_setup
