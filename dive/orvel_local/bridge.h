#pragma once
// The engine side of the bridge. The engine thread "local-forwarder" waits
// while the engine is disabled, loads, assembles and tunes the model, then
// wires the engine's threads and channels and carries messages:
//
//   completion client --engine channel--> tag_editor_states
//     --request channel--> forward_local_messages (drops while disabled)
//     --compatibility channel--> forward_compat_messages on
//     "local-compat-forwarder" --query input queue (10)--> the query fold
//   query state --reply channel--> the client's reply handler
//
// The first two forwarders and the reply handler take turns on the engine
// thread: one loop waits on the three channels at once and handles one
// message at a time, so the three never run at the same time.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/async_world/channel.h"
#include "dive/cpu_model/model.h"
#include "dive/cpu_model/user_thread/driver.h"
#include "dive/cpu_model/user_thread/user_thread.h"
#include "dive/cpu_model/user_thread/work_request.h"
#include "dive/orvel_local/download_state.h"
#include "dive/orvel_local/engine_messages.h"
#include "dive/orvel_local/error.h"
#include "dive/orvel_local/tune_result.h"

namespace orvel_local {

// What the lazy start hands the engine thread.
struct EngineThreadInputs {
  // The receiving end of the completion client's engine channel.
  EngineReceiver engine_messages;
  // Runs, on the engine thread, for every reply of the engine.
  ReplyHandler on_reply;
};

// Points the engine thread passes; for benchmarks and tests.
enum class EngineMilestone {
  Loaded,   // the model file is loaded and assembled
  Tuned,    // the tune result is stored
  Serving,  // every thread and channel is in place; messages flow
};

// The steps of the engine thread, replaceable for tests and benchmarks.
struct EngineSteps {
  std::function<std::expected<DownloadedModel, Error>()> acquire;
  std::function<std::expected<void, std::string>()> check_cpu;
  std::function<std::expected<TuneResult, Error>(cpu_model::CpuModel&)> tune;
  std::function<void(EngineMilestone)> on_milestone;
  // The idle tick of the engine's query state.
  std::chrono::steady_clock::duration tick_period = cpu_model::user_thread::kIdlePeriod;

  // The model lock's acquisition, the processor check, select_tuning.
  static EngineSteps standard();
  // The standard steps, but the acquisition fails at once with `reason`: a
  // local side without a model, for tests and fuzzing.
  static EngineSteps without_model(std::string reason);
};

// The body of "local-forwarder". Ends when the forwarding ends, or when
// preparing the model fails (logged; the engine channel is then closed).
void run_engine_thread(EngineThreadInputs inputs, EngineSteps steps = EngineSteps::standard());

// Starts "local-forwarder" running run_engine_thread.
std::thread start_engine_thread(EngineThreadInputs inputs,
                                EngineSteps steps = EngineSteps::standard());

// Starts "cpu-thread", "orvel-forwarder" and "local-compat-forwarder", then
// forwards until the request channel ends or the compatibility channel's
// receiver is gone.
void setup_local_bridge(cpu_model::CpuModel model, TuneResult tune,
                        const DownloadedModel& downloaded, EngineThreadInputs inputs,
                        const EngineSteps& steps);

// The forwarding steps, one message each; false when the forwarder ends
// (after its log line).
using RequestSender = async_world::Sender<EngineRequest>;
using CompatSender = async_world::Sender<Tagged<EditorState>>;
using CompatReceiver = async_world::Receiver<Tagged<EditorState>>;

// Whole milliseconds from `start` to `now`.
std::int64_t sender_time_offset(std::chrono::steady_clock::time_point start,
                                std::chrono::steady_clock::time_point now);
bool tag_editor_state(EditorState state, const RequestSender& requests,
                      std::chrono::steady_clock::time_point start);
bool forward_local_message(EngineRequest request, const CompatSender& compat);

// What "local-compat-forwarder" is given.
struct CompatInputs {
  cpu_model::user_thread::CpuSender cpu_requests;
  cpu_model::user_thread::ContextSender context_requests;
  cpu_model::user_thread::InformSink reply_sender;
  std::shared_ptr<const model_file_protocol::LoadedModelFile> model;
  TuneResult tune;
  CompatReceiver messages;
  std::chrono::steady_clock::duration tick_period = cpu_model::user_thread::kIdlePeriod;
};

// Builds the engine's one query state with its fold and timer, and hands
// every editor state on to the fold's queue (room for 10), waiting while it
// is full. Returns when the compatibility channel ends or the fold is gone,
// after the fold and the timer have ended.
void forward_compat_messages(CompatInputs inputs);

}  // namespace orvel_local
