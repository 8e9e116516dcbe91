#pragma once
// The process's signed-in user: one SignIn on the program's file-system
// facade, the system clock and the shared TLS settings, made by
// init_process_sign_in and never destroyed.

#include <expected>
#include <optional>
#include <string>

#include "shared/auth/sign_in.h"

namespace auth {

// Makes the process's SignIn on `fs`, which must live as long as the
// process. The program calls it once, before anything asks for the user; a
// later call with the same facade changes nothing, one with another facade
// fails (the SignIn keeps the facade it was made on).
[[nodiscard]] std::expected<void, std::string> init_process_sign_in(const mock_fs::FileSystem& fs);
// The process's SignIn, or why there is none: init_process_sign_in has not
// made it yet.
std::expected<firebase::SignIn*, std::string> process_sign_in();

// The body of the auth start-up thread that the program starts early and
// never joins; it ends with the process event that the start-up is done.
// Without the process's SignIn it logs why and does nothing.
void start_user_credentials();

// None, logged, without the process's SignIn. `deadline` as for
// SignIn::current_user_credentials.
std::optional<firebase::AuthenticatedUser> current_user_credentials(
    const http_requests::LateDeadline& deadline = {});

// The current user first, then every change. Without the process's SignIn
// it logs why and drops `subscriber`, whose receiver then finds its channel
// closed.
void wait_for_user_change(firebase::UserChangeSender subscriber);

}  // namespace auth
