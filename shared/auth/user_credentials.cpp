#include "shared/auth/user_credentials.h"

#include "shared/process_setup/process_settings.h"

namespace auth {

void start_user_credentials() {
  process_setup::emit_process_event(process_setup::CredentialsRefreshStarted{});
}

}  // namespace auth
