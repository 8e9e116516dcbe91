#include "shared/auth/user_credentials.h"

#include <atomic>

#include "base/panic/panic.h"
#include "shared/defaults/active_experiment.h"
#include "shared/process_setup/process_settings.h"

namespace auth {

namespace {

std::atomic<firebase::SignIn*> process_instance{nullptr};

firebase::SignIn* make_process_sign_in(const mock_fs::FileSystem& fs) {
  firebase::SignInEnvironment environment;
  environment.fs = &fs;
  environment.experiment_flag = [](std::string_view name) {
    return defaults::experiment_flag(name);
  };
  environment.startup_finished = [] {
    process_setup::emit_process_event(process_setup::CredentialsRefreshStarted{});
  };
  return new firebase::SignIn(std::move(environment));
}

}  // namespace

void init_process_sign_in(const mock_fs::FileSystem& fs) {
  static firebase::SignIn* const instance = make_process_sign_in(fs);
  process_instance.store(instance);
}

firebase::SignIn& process_sign_in() {
  firebase::SignIn* instance = process_instance.load();
  if (instance == nullptr) panic_support::panic("the sign-in was used before it was made");
  return *instance;
}

void start_user_credentials() {
  process_sign_in().start_user_credentials();
}

std::optional<firebase::AuthenticatedUser> current_user_credentials(
    const http_requests::LateDeadline& deadline) {
  return process_sign_in().current_user_credentials(deadline);
}

void wait_for_user_change(firebase::UserChangeSender subscriber) {
  process_sign_in().wait_for_user_change(std::move(subscriber));
}

}  // namespace auth
