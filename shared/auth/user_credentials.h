#pragma once
// The process's signed-in user: one SignIn on the program's file-system
// facade, the system clock and the shared TLS settings, made by
// init_process_sign_in and never destroyed.

#include <optional>

#include "shared/auth/sign_in.h"

namespace auth {

// Makes the process's SignIn on `fs`, which must live as long as the
// process. The program calls it once, before anything asks for the user;
// later calls change nothing.
void init_process_sign_in(const mock_fs::FileSystem& fs);
// The process's SignIn; using it before init_process_sign_in panics.
firebase::SignIn& process_sign_in();

// The body of the auth start-up thread that the program starts early and
// never joins; it ends with the process event that the start-up is done.
void start_user_credentials();

// `deadline` as for SignIn::current_user_credentials.
std::optional<firebase::AuthenticatedUser> current_user_credentials(
    const http_requests::LateDeadline& deadline = {});

// The current user first, then every change.
void wait_for_user_change(firebase::UserChangeSender subscriber);

}  // namespace auth
