#include "shared/auth/user_credentials.h"

#include "shared/defaults/active_experiment.h"
#include "shared/process_setup/process_settings.h"

namespace auth {

firebase::SignIn& process_sign_in() {
  static auto* instance = [] {
    firebase::SignInEnvironment environment;
    environment.experiment_flag = [](std::string_view name) {
      return defaults::experiment_flag(name);
    };
    environment.startup_finished = [] {
      process_setup::emit_process_event(process_setup::CredentialsRefreshStarted{});
    };
    return new firebase::SignIn(std::move(environment));
  }();
  return *instance;
}

void start_user_credentials() {
  process_sign_in().start_user_credentials();
}

std::optional<firebase::AuthenticatedUser> current_user_credentials() {
  return process_sign_in().current_user_credentials();
}

void wait_for_user_change(firebase::UserChangeSender subscriber) {
  process_sign_in().wait_for_user_change(std::move(subscriber));
}

}  // namespace auth
