#pragma once
// The driver of the user thread: every query of the completion client and a
// tick every 60 seconds reach the user thread through one bounded channel.
// A query installs a fresh search (typed tokens held back, the prefix cut to
// the context length, the language taken from the file's extension), replays
// the cached results that still fit and runs the first step; a tick forgets
// the search and its cached results once no query has come for 60 seconds.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "base/async_world/channel.h"
#include "dive/cpu_model/user_thread/messages.h"
#include "dive/cpu_model/user_thread/user_thread.h"

namespace cpu_model::user_thread {

struct Tick {};
// A query of the completion client, or a tick of the timer.
using UserMessage = std::variant<Tagged<EditorState>, Tick>;

inline constexpr std::size_t kUserMessageCapacity = 10;
inline constexpr std::chrono::seconds kIdlePeriod{60};

using UserMessageSender = async_world::Sender<UserMessage>;
using UserMessageReceiver = async_world::Receiver<UserMessage>;

inline std::pair<UserMessageSender, UserMessageReceiver> user_message_channel() {
  return async_world::bounded_channel<UserMessage>(kUserMessageCapacity);
}

enum class ShouldCloseConnection { Yes, No };

// Completed once, when the driver ends; the timer ends with it.
class ShutdownSignal {
 public:
  void complete();
  bool completed() const;
  // Waits until the signal completes (true) or the deadline passes (false).
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool done_ = false;
};

// The language id of a file: the index of its language's name in the model's
// list, else that of "R" in the built-in list (9).
std::int32_t language_id_for_path(std::string_view path, std::span<const std::string> languages);

// Installs the query's search on the locked record, replays the history and
// runs the first step.
void apply_query(const UserThread::Locked& locked, const Tagged<EditorState>& query,
                 std::shared_ptr<UserThread> handle);

// One message: waits for the record, applies it, and says whether the link
// must be shut down.
ShouldCloseConnection handle_user_message(const std::shared_ptr<UserThread>& record,
                                          const UserMessage& message);

// Handles every message in arrival order until the link is shut down, the
// channel is closed and empty, or receiving fails; completes the shutdown
// signal when it ends.
void user_query_fold(UserMessageReceiver receiver, std::shared_ptr<UserThread> record,
                     std::shared_ptr<ShutdownSignal> shutdown);

// Sends a tick every `period` (fixed due times) until the shutdown signal
// completes or the driver is gone.
void user_thread_timer(UserMessageSender sender, std::shared_ptr<ShutdownSignal> shutdown,
                       std::chrono::steady_clock::duration period = kIdlePeriod);

// The driver and the timer on threads of their own.
struct UserThreadTasks {
  UserMessageSender messages;
  std::shared_ptr<ShutdownSignal> shutdown;
  std::thread fold;
  std::thread timer;
};
UserThreadTasks start_user_thread_tasks(std::shared_ptr<UserThread> record,
                                        std::chrono::steady_clock::duration period = kIdlePeriod);

}  // namespace cpu_model::user_thread
