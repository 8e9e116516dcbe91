/*
 * Keeps one process-wide SignIn behind an atomic pointer and routes the free functions through it.
 * init_process_sign_in builds it under a mutex, on the given facade, with experiment flags read
 * from defaults and a start-up hook that emits the CredentialsRefreshStarted process event; later
 * calls only compare facades. process_sign_in reads the pointer without the lock. The wrappers log
 * an Error under firebase::kTarget and fall back when the pointer is still null.
 */
#include "shared/auth/user_credentials.h"

#include <atomic>
#include <mutex>

#include "base/log/log.h"
#include "shared/defaults/active_experiment.h"
#include "shared/process_setup/process_settings.h"

namespace auth {

namespace {

std::mutex init_mutex;
// Atomic so that readers need not take init_mutex; the pointer is stored only after the SignIn is
// fully built, so a reader sees either null or a complete object.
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

// The process's SignIn, or null after logging why there is none.
firebase::SignIn* made_sign_in() {
  auto sign_in = process_sign_in();
  if (sign_in) return *sign_in;
  CV_ERROR(firebase::kTarget, "{}", sign_in.error());
  return nullptr;
}

}  // namespace

std::expected<void, std::string> init_process_sign_in(const mock_fs::FileSystem& fs) {
  // Holding the lock across the check and the store stops two racing first calls from both
  // building a SignIn.
  std::lock_guard lock(init_mutex);
  if (firebase::SignIn* made = process_instance.load()) {
    // Files written through one facade and read through another would part
    // the user from the cache without a word.
    if (made->environment().fs != &fs) {
      return std::unexpected(
          "the sign-in was set up on another file-system facade; it keeps that one");
    }
    return {};
  }
  // Stored once and never reset or deleted, so pointers handed out by process_sign_in stay valid
  // for the whole process.
  process_instance.store(make_process_sign_in(fs));
  return {};
}

std::expected<firebase::SignIn*, std::string> process_sign_in() {
  firebase::SignIn* instance = process_instance.load();
  if (instance == nullptr) return std::unexpected("the sign-in was used before it was set up");
  return instance;
}

void start_user_credentials() {
  if (auto* sign_in = made_sign_in()) sign_in->start_user_credentials();
}

std::optional<firebase::AuthenticatedUser> current_user_credentials(
    const http_requests::LateDeadline& deadline) {
  auto* sign_in = made_sign_in();
  // The error was already logged by made_sign_in, so the caller just gets no user.
  if (!sign_in) return std::nullopt;
  return sign_in->current_user_credentials(deadline);
}

void wait_for_user_change(firebase::UserChangeSender subscriber) {
  if (auto* sign_in = made_sign_in()) sign_in->wait_for_user_change(std::move(subscriber));
}

}  // namespace auth
