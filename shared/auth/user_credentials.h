#pragma once
// The signed-in user's credentials over the life of the process.

namespace auth {

// The body of the auth start-up thread that the program starts early and
// never joins. Until sign-in exists it only reports, as the real one does once
// its token-refresh thread runs, one data-less process event.
void start_user_credentials();

}  // namespace auth
