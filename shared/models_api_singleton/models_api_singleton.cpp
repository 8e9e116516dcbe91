/*
 * Builds and runs the process's models API client. The constructor fills unset environment hooks
 * with the program's defaults, creates the cache folder under a file lock, creates the client with
 * the current user's token, and starts a thread. That thread subscribes to user changes. On each
 * change it replaces the client's access token under the mutex, then calls get_models again so the
 * model list is refilled. process_models_api creates one instance on its first call and binds it
 * to that call's file system. lock_models_api hands out the client with the mutex already held.
 */
#include "shared/models_api_singleton/models_api_singleton.h"

#include <system_error>

#include "base/locking/named_lock.h"
#include "base/log/log.h"
#include "base/mock_fs/folders.h"
#include "base/panic/panic.h"
#include "base/text/debug_quoted.h"
#include "base/text/utf8.h"
#include "shared/auth/user_credentials.h"
#include "shared/global_config/shared_global_config.h"
#include "shared/models_api/base_url.h"
#include "shared/models_api/models_api_client.h"

namespace models_api_singleton {
namespace {

namespace fs = std::filesystem;
using models_api::models_api_client::ModelsApiClient;
using models_api::models_api_client::ModelsApiClientConfig;

// The no-user marker of the update log line.
constexpr const char* kNoUser = "<no user>";

// The global config is read through a callback, so each call to env_.base_url sees the current
// snapshot.
std::string configured_base_url() {
  return models_api::web_api_base_url(
      [] { return global_config::global_config_snapshot().api_base_url; });
}

// The user as the update line shows it: a display name, but never an
// e-mail address at Info. The name is the account's, as the sign-in service
// sent it: quoted and cut like any text from outside.
std::string user_text(const std::optional<AuthenticatedUser>& user) {
  if (!user) return kNoUser;
  // When the account's name equals its e-mail, the name is the address itself, so it is replaced
  // by the marker instead of being logged.
  if (user->name == user->email) return "<e-mail address withheld>";
  return text::quote_outside(user->name);
}

}  // namespace

std::optional<std::string> usable_base_url(std::string base_url) {
  // The caller's own text is returned when it parses, not the normalized form.
  if (corvane_http_api::normalized_url(base_url)) return base_url;
  // Never another address in its place: the user's token would go to a host
  // that the user did not name.
  CV_ERROR(kTarget,
           "The web API base address {} is no URL; the models API makes no web call and answers "
           "from its built-in tables",
           text::debug_quoted(base_url));
  return std::nullopt;
}

std::string models_api_cache_dir(
    const std::expected<std::filesystem::path, mock_fs::FsError>& config) {
  // A missing or non-UTF-8 config folder gives the bare relative name. For example, "/c" gives
  // "/c/models_api", while "/c\xff" gives "models_api". ensure_cache_dir treats a relative result
  // as having no folder.
  if (!config || !text::is_valid_utf8(config->native())) return kCacheDirName;
  return (*config / kCacheDirName).string();
}

ModelsApiSingleton::ModelsApiSingleton(SingletonEnvironment environment)
    : env_(std::move(environment)) {
  // The other hooks have defaults, but the file system does not, so construction stops here.
  if (env_.fs == nullptr) panic_support::panic("the models API singleton was given no file system");
  if (!env_.current_user) env_.current_user = [] { return auth::current_user_credentials(); };
  if (!env_.subscribe) {
    env_.subscribe = [](auth::firebase::UserChangeSender s) {
      auth::wait_for_user_change(std::move(s));
    };
  }
  if (!env_.base_url) env_.base_url = configured_base_url;
  if (!env_.config_dir) env_.config_dir = mock_fs::cached_config_dir;
  if (!env_.data_dir) env_.data_dir = mock_fs::cached_data_dir;

  CV_INFO(kTarget, "Creating models api singleton...");
  // The order matters. The cache folder must exist before the client is given its path. The client
  // must exist before the thread starts, because refresh and lock dereference api_.
  ensure_cache_dir();
  create_client();
  try {
    // mutex_ is held while thread_ is assigned. The thread's first refresh takes the same lock, so
    // it cannot run before the assignment is done.
    std::lock_guard lock(mutex_);
    thread_ =
        panic_support::start_named_thread(kThreadName, [this] { access_token_update_loop(); });
  } catch (const std::system_error& e) {
    CV_ERROR(kTarget, "Failed to start access token update loop thread. Error: {}",
             e.code().message());
  }
}

ModelsApiSingleton::~ModelsApiSingleton() {
  (void)stop_.first.send(true);
  if (thread_.joinable()) thread_.join();
}

void ModelsApiSingleton::ensure_cache_dir() {
  auto data_dir = env_.data_dir();
  if (!data_dir) {
    CV_ERROR(kTarget, "Failed to create cache directory: Failed to create data dir {}",
             data_dir.error().display());
    return;
  }
  const fs::path folder = models_api_cache_dir(env_.config_dir());
  // Without a config folder the name is relative: nothing is made in the
  // working folder, and the client then works without a cache file.
  if (folder.is_relative()) {
    CV_ERROR(kTarget, "Failed to create cache directory: no config folder");
    return;
  }
  // The lock file sits in the data folder. A folder whose status reads without error is left
  // alone. Otherwise creation is tried and its error code is returned.
  auto made = locking::with_file_lock(*data_dir / kCacheDirLockName, false,
                                      [&](const fs::path&) -> std::error_code {
                                        std::error_code ec;
                                        (void)fs::status(folder, ec);
                                        if (!ec) return {};
                                        fs::create_directory(folder, ec);
                                        return ec;
                                      });
  // made carries two failures. The outer one comes from taking the lock. The inner one is the
  // callback's error_code, which is only logged when it is set.
  if (!made) {
    CV_ERROR(kTarget, "Failed to create cache directory: {}", made.error().message());
  } else if (*made) {
    CV_ERROR(kTarget, "Failed to create cache directory: {}", made->message());
  }
}

void ModelsApiSingleton::create_client() {
  std::optional<std::string> token;
  if (auto user = env_.current_user()) token = user->token;
  ModelsApiClientConfig config;
  // When the address is no URL, this gives none, and the client then makes no web call.
  config.base_url = usable_base_url(env_.base_url());
  config.access_token = token;
  // This is a relative name when there is no config folder, matching the case that
  // ensure_cache_dir skipped.
  config.cache_dir = fs::path(models_api_cache_dir(env_.config_dir()));
  config.data_dir = env_.data_dir;
  config.fs = env_.fs;
  config.make_transport = env_.make_transport;
  auto client = ModelsApiClient::create(config);
  // The retry without a token happens only when a token was given. A failure without a token, or a
  // second failure, panics below.
  if (!client && token) {
    // The token cannot form a header; its text is not shown.
    CV_ERROR(kTarget, "Failed to use the access token: {}; continuing without it",
             client.error().display());
    config.access_token.reset();
    client = ModelsApiClient::create(std::move(config));
  }
  if (!client)
    panic_support::panic("failed to create models api client: " + client.error().display());
  api_ = std::move(*client);
}

ModelsApiSingleton::Locked ModelsApiSingleton::lock() {
  // The unique_lock inside Locked keeps mutex_ held until the caller drops the Locked value.
  return Locked{std::unique_lock(mutex_), *api_};
}

void ModelsApiSingleton::refresh() {
  auto locked = lock();
  (void)locked.api.get_models();
}

void ModelsApiSingleton::update(const std::optional<AuthenticatedUser>& user) {
  CV_INFO(kTarget, "Updating models API access token...");
  std::optional<std::string> token;
  if (user) token = user->token;
  {
    auto locked = lock();
    if (auto updated = locked.api.update_access_token(token); !updated) {
      CV_ERROR(kTarget, "Failed to update access token. Error: {}", updated.error().display());
    }
  }
  refresh();
  // The line is logged only after the refill, so anyone waiting for it can expect the new list to
  // be in place.
  CV_INFO(kTarget, "Updated models API access token of user: {}", user_text(user));
}

void ModelsApiSingleton::access_token_update_loop() {
  auto [tx, changes] = async_world::unbounded_channel<std::optional<AuthenticatedUser>>();
  // The subscription is made before the first refresh. The first value that arrives on it is then
  // handled by update like any other change.
  env_.subscribe(std::move(tx));
  refresh();
  for (;;) {
    CV_DEBUG(kTarget, "Waiting for models API access token to change...");
    async_world::Select select;
    const std::size_t change_index = select.add(changes);
    select.add(stop_.second);
    // Any ready source other than the change channel, meaning the stop signal, ends the loop.
    if (select.ready() != change_index) return;
    auto change = changes.recv();
    if (!change) {
      CV_ERROR(kTarget, "Failed to receive user change. Error: receiving on a closed channel");
      // A closed channel never delivers again: wait for the end only.
      (void)stop_.second.recv();
      return;
    }
    // A value of none means nobody is signed in. update then clears the token.
    update(*change);
  }
}

std::string OtherFileSystemError::display() const {
  return "the models API singleton was made with another file system";
}

std::expected<ModelsApiSingleton*, OtherFileSystemError> process_models_api(
    const mock_fs::FileSystem& fs) {
  struct Made {
    const mock_fs::FileSystem* fs;
    ModelsApiSingleton* singleton;
  };
  // The static is initialized only on the first call. Only that call's fs is captured, and the
  // singleton is never deleted.
  static const Made made = [&fs] {
    SingletonEnvironment environment;
    environment.fs = &fs;
    return Made{&fs, new ModelsApiSingleton(std::move(environment))};
  }();
  // File systems are compared by address, so an equal but separate object is still refused.
  if (&fs != made.fs) return std::unexpected(OtherFileSystemError{});
  return made.singleton;
}

std::expected<ModelsApiSingleton::Locked, OtherFileSystemError> lock_models_api(
    const mock_fs::FileSystem& fs) {
  auto singleton = process_models_api(fs);
  if (!singleton) return std::unexpected(singleton.error());
  return (*singleton)->lock();
}

}  // namespace models_api_singleton
