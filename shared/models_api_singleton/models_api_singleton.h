#pragma once
// The process's one models API client, behind one lock, with the thread
// "update-access-token-for-models-api-thread" that hands it the signed-in
// user's id token on every change of the user and then fills the model
// list again.
//
// A web API base address that is no URL, or a token that cannot form a
// header, is logged and left out (no web call at all, or no token): neither
// stops the thread that needs the client.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/async_world/channel.h"
#include "base/corvane_http_api/api_client.h"
#include "base/mock_fs/fs_error.h"
#include "shared/auth/credentials.h"
#include "shared/auth/sign_in.h"
#include "shared/models_api/get_models_cache.h"
#include "shared/models_api/models_api.h"

namespace models_api_singleton {

inline constexpr const char* kTarget = "models_api_singleton";
inline constexpr const char* kThreadName = "update-access-token-for-models-api-thread";
inline constexpr const char* kCacheDirName =
    models_api::get_models::get_models_cache::kCacheFolderName;
inline constexpr const char* kCacheDirLockName = "models_api_cache_dir_lock";

using auth::firebase::AuthenticatedUser;
using Folder = std::function<std::expected<std::filesystem::path, mock_fs::FsError>()>;

// What the singleton reaches outside itself; unset members take the
// program's own (the process's sign-in, the configured base address, the
// process's folders, the shared HTTPS client).
struct SingletonEnvironment {
  // The disk; required, and must outlive the singleton.
  const mock_fs::FileSystem* fs = nullptr;
  std::function<std::optional<AuthenticatedUser>()> current_user;
  std::function<void(auth::firebase::UserChangeSender)> subscribe;
  std::function<std::string()> base_url;
  Folder config_dir;
  Folder data_dir;
  corvane_http_api::TransportFactory make_transport;
};

// The config folder joined with "models_api"; "models_api" alone when the
// folder cannot be had or is not valid Unicode.
std::string models_api_cache_dir(
    const std::expected<std::filesystem::path, mock_fs::FsError>& config);

// The address itself when it parses as a URL, else none (logged at Error).
std::optional<std::string> usable_base_url(std::string base_url);

class ModelsApiSingleton {
 public:
  // The creation: the cache folder, the client, the thread.
  explicit ModelsApiSingleton(SingletonEnvironment environment);
  // Ends the thread (the process's singleton is never destroyed).
  ~ModelsApiSingleton();
  ModelsApiSingleton(const ModelsApiSingleton&) = delete;
  ModelsApiSingleton& operator=(const ModelsApiSingleton&) = delete;

  struct Locked {
    std::unique_lock<std::mutex> lock;
    models_api::ModelsApi& api;
  };
  Locked lock();
  // For callers that take the lock themselves around each request.
  std::mutex& mutex() { return mutex_; }
  models_api::ModelsApi& api() { return *api_; }

 private:
  void ensure_cache_dir();
  void create_client();
  void refresh();
  void access_token_update_loop();
  void update(const std::optional<AuthenticatedUser>& user);

  SingletonEnvironment env_;
  std::mutex mutex_;
  std::unique_ptr<models_api::ModelsApi> api_;
  // The end of the thread, for tests.
  std::pair<async_world::Sender<bool>, async_world::Receiver<bool>> stop_ =
      async_world::unbounded_channel<bool>();
  std::thread thread_;
};

// A call with another file system than the one the process's singleton was
// made with: the singleton keeps its own, so that caller would read and write
// another disk than it names.
struct OtherFileSystemError {
  std::string display() const;
};

// The process's singleton, created on the first call (on the calling thread)
// with that call's file system, which must live as long as the process. A
// later call with another file system gets the error, never the singleton.
std::expected<ModelsApiSingleton*, OtherFileSystemError> process_models_api(
    const mock_fs::FileSystem& fs);
std::expected<ModelsApiSingleton::Locked, OtherFileSystemError> lock_models_api(
    const mock_fs::FileSystem& fs);

}  // namespace models_api_singleton
