#pragma once
// The process's signed-in user: one SignIn on the real disk, the system
// clock and the shared TLS settings, created on first use and never
// destroyed.

#include <optional>

#include "shared/auth/sign_in.h"

namespace auth {

firebase::SignIn& process_sign_in();

// The body of the auth start-up thread that the program starts early and
// never joins; it ends with the process event that the start-up is done.
void start_user_credentials();

std::optional<firebase::AuthenticatedUser> current_user_credentials();

// The current user first, then every change.
void wait_for_user_change(firebase::UserChangeSender subscriber);

}  // namespace auth
