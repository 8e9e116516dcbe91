#pragma once
// Reports of attention caches that could not be cut back to the positions
// asked for. The CPU worker hands the sizes over without waiting; a background
// thread, "cpu_model_event_sender", turns each into the analytics event
// "OutOfRangeError" for users of the alpha group and drops it for everybody
// else.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/async_world/channel.h"

namespace cpu_model::error_sender {

inline constexpr const char* kOutOfRangeEvent = "OutOfRangeError";
inline constexpr std::size_t kChannelCapacity = 100;

struct OutOfRangeErrorPayload {
  // The length asked for, in values (positions x the head's width).
  std::uint64_t len = 0;
  // The lengths of the head's key and value caches at that moment, in values.
  std::uint64_t k = 0;
  std::uint64_t v = 0;

  // OutOfRangeErrorPayload { len: 8, k: 4, v: 4 }
  std::string debug() const;
  bool operator==(const OutOfRangeErrorPayload&) const = default;
};

using PayloadSender = async_world::Sender<OutOfRangeErrorPayload>;
using PayloadReceiver = async_world::Receiver<OutOfRangeErrorPayload>;

// The two values of the product's shared configuration that decide whether
// the user is in the alpha group.
enum class BetaEnabled { Yes, No };
struct AlphaGroupValues {
  std::optional<std::uint64_t> generation;
  std::optional<BetaEnabled> beta_enabled;
};
// Alpha: generation present and 9999, beta_enabled present and Yes.
bool is_alpha(const AlphaGroupValues& values);

// Reads the current values; called once per payload, so that a change of the
// configuration applies from the next payload on.
using GlobalConfigReader = std::function<AlphaGroupValues()>;
// Installs the process's reader (the global configuration installs its own).
// Until one is installed nobody counts as alpha.
void set_global_config_reader(GlobalConfigReader reader);

// Hands one payload to the sender thread without waiting; never fails. On the
// first report of the process it creates the channel and starts the thread.
// A full or closed channel drops the payload with an Error line.
void report_out_of_range(OutOfRangeErrorPayload payload);

// Offers a payload on the given channel without waiting: the step of
// report_out_of_range after the channel exists.
void offer_payload(const PayloadSender& sender, OutOfRangeErrorPayload payload);

// Creates a channel with room for 100 payloads and starts the thread
// "cpu_model_event_sender" on its receiving end; throws std::system_error
// when the thread cannot be started.
PayloadSender start_error_sender();

// The body of that thread: one payload after another until every sender is
// gone, each checked against the configuration that `read_config` returns.
void error_sender_loop(PayloadReceiver receiver, const GlobalConfigReader& read_config);

}  // namespace cpu_model::error_sender
