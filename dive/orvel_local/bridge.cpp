/*
 * Runs the engine thread: it sleeps while the engine is disabled, then acquires the model, checks
 * the processor, assembles it and tunes it, reporting the Loaded and Tuned milestones along the
 * way. setup_local_bridge then detaches the CPU thread, the context forwarder and the
 * compatibility forwarder, reports Serving, and runs BridgeLoop on the engine thread until
 * forwarding ends. Editor states are tagged into an internal request channel, forwarded to the
 * compatibility channel, and passed by forward_compat_messages to the query fold. Replies come
 * back over a reply channel to the client's handler. Any failure while preparing the model is
 * logged and ends the thread.
 */
#include "dive/orvel_local/bridge.h"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "base/log/log.h"
#include "base/panic/panic.h"
#include "dive/cpu_model/cpu_check.h"
#include "dive/cpu_model/user_thread/cpu_context_evaluator.h"
#include "dive/cpu_model/user_thread/cpu_loop.h"
#include "dive/cpu_model/user_thread/query_scheduler.h"
#include "dive/orvel_local/assembly.h"
#include "dive/orvel_local/model_lock.h"
#include "dive/orvel_local/settings.h"
#include "dive/orvel_local/tune.h"

namespace orvel_local {
namespace {

namespace ut = cpu_model::user_thread;
using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "orvel_local::bridge";
constexpr const char* kForwarderName = "message forwarder";

// A milestone with no handler set is ignored.
void milestone(const EngineSteps& steps, EngineMilestone m) {
  if (steps.on_milestone) steps.on_milestone(m);
}

// Sleeps while the run settings say disabled; each LocalSettings request
// wakes it to look again.
void wait_until_enabled() {
  // The flag makes sure the sleeping line is logged once however often the loop wakes, and that
  // the resume line appears only after a real wait.
  bool waited = false;
  // The loop ends as soon as no subscription comes back; each wake only triggers another check of
  // the flag, so the value received is discarded.
  while (auto wake = subscribe_if_local_disabled()) {
    if (!waited) {
      CV_INFO(kTarget, "Corvane Local is disabled; {} is sleeping until config change...",
              kForwarderName);
      waited = true;
    }
    (void)wake->recv();
  }
  if (waited) CV_INFO(kTarget, "Resuming Corvane Local {}.", kForwarderName);
}

// The DownloadedModel is kept alongside the assembled model because setup_local_bridge later takes
// the file's languages from its loaded_model.
struct PreparedModel {
  DownloadedModel downloaded;
  cpu_model::CpuModel model;
};

// The order is acquisition, then the processor check, then assembly. A processor check failure is
// a string, so it is wrapped as a CpuModel Msg error to match the others.
std::expected<PreparedModel, Error> load_model(const EngineSteps& steps) {
  auto downloaded = steps.acquire();
  if (!downloaded) return std::unexpected(std::move(downloaded.error()));
  if (auto supported = steps.check_cpu(); !supported) {
    return std::unexpected(Error::from_cpu_model(cpu_model::Error::msg(supported.error())));
  }
  auto model = assemble_cpu_model(*downloaded);
  if (!model) return std::unexpected(std::move(model.error()));
  return PreparedModel{std::move(*downloaded), std::move(*model)};
}

// The engine thread's loop over its three channels: the client's editor
// states (tagging), the tagged requests (forwarding) and the engine's
// replies (the client's handler). Ends with the forwarding.
class BridgeLoop {
 public:
  // The request channel is internal to the loop: tagging writes through request_tx_, and
  // forwarding reads from requests_.
  BridgeLoop(EngineReceiver engine, ReplyHandler on_reply, CompatSender compat,
             async_world::Receiver<EngineReply> replies)
      : engine_(std::move(engine)),
        on_reply_(std::move(on_reply)),
        compat_(std::move(compat)),
        replies_(std::move(replies)) {
    auto [tx, rx] = async_world::unbounded_channel<EngineRequest>();
    request_tx_.emplace(std::move(tx));
    requests_.emplace(std::move(rx));
  }

  void run(Clock::time_point start) {
    // From here on every editor state counts: none is replaced any more.
    engine_->keep_newest(false);
    for (;;) {
      // The Select is rebuilt on every pass because engine_ and replies_ may have been reset; a
      // channel that has ended is no longer waited on.
      async_world::Select select;
      std::optional<std::size_t> engine_index, reply_index;
      if (engine_) engine_index = select.add(*engine_);
      std::size_t request_index = select.add(*requests_);
      if (replies_) reply_index = select.add(*replies_);
      // An index left empty never compares equal to ready, so a dropped channel is never matched.
      std::size_t ready = select.ready();
      if (ready == engine_index) {
        take_editor_state(start);
      } else if (ready == request_index) {
        // This is the loop's only exit.
        if (!forward_request()) return;
      } else if (ready == reply_index) {
        take_reply();
      }
    }
  }

 private:
  void take_editor_state(Clock::time_point start) {
    auto state = engine_->try_recv();
    // Only a Disconnected error ends tagging; any other failed receive just returns to the select.
    if (!state) {
      if (state.error() == async_world::RecvError::Disconnected) end_tagging();
      return;
    }
    // A failed send means the request channel's receiver is gone, which also ends tagging.
    if (!tag_editor_state(std::move(*state), *request_tx_, start)) end_tagging();
  }

  // Giving up the request sender ends the forwarding once it has drained.
  void end_tagging() {
    // Resetting engine_ removes it from the select, and dropping request_tx_ lets requests_ report
    // Disconnected once its queued requests are forwarded.
    engine_.reset();
    request_tx_.reset();
  }

  bool forward_request() {
    auto request = requests_->try_recv();
    // An empty but open channel keeps the loop going; only Disconnected stops it.
    if (!request) return request.error() != async_world::RecvError::Disconnected;
    return forward_local_message(std::move(*request), compat_);
  }

  void take_reply() {
    auto reply = replies_->try_recv();
    if (!reply) {
      // A closed reply channel stops being selected, while tagging and forwarding continue.
      if (reply.error() == async_world::RecvError::Disconnected) replies_.reset();
      return;
    }
    // When no handler is set, replies are received and dropped.
    if (on_reply_) on_reply_(std::move(*reply));
  }

  std::optional<EngineReceiver> engine_;
  ReplyHandler on_reply_;
  CompatSender compat_;
  std::optional<async_world::Receiver<EngineReply>> replies_;
  std::optional<RequestSender> request_tx_;
  std::optional<async_world::Receiver<EngineRequest>> requests_;
};

}  // namespace

EngineSteps EngineSteps::standard() {
  EngineSteps steps;
  steps.acquire = [] { return with_model_lock(); };
  steps.check_cpu = [] { return cpu_model::check_cpu_supported(); };
  steps.tune = [](cpu_model::CpuModel& model) { return select_tuning(model); };
  return steps;
}

// Because acquisition fails with Error::from_msg(reason), run_engine_thread logs the error and
// returns before the Loaded milestone.
EngineSteps EngineSteps::without_model(std::string reason) {
  EngineSteps steps = standard();
  steps.acquire = [reason = std::move(reason)]() -> std::expected<DownloadedModel, Error> {
    return std::unexpected(Error::from_msg(reason));
  };
  return steps;
}

// duration_cast truncates, so 2.7509 s after start gives 2750.
std::int64_t sender_time_offset(Clock::time_point start, Clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
}

bool tag_editor_state(EditorState state, const RequestSender& requests, Clock::time_point start) {
  // The tag records when the state was tagged, counted from the loop's start, not when it is later
  // forwarded.
  Tag tag{sender_time_offset(start, Clock::now())};
  if (!requests.send(EngineRequest{Tagged<EditorState>{std::move(state), tag}})) {
    CV_ERROR(kTarget, "forwarding error");
    return false;
  }
  return true;
}

bool forward_local_message(EngineRequest request, const CompatSender& compat) {
  // A subscription here is only a test of the flag; it withdraws itself.
  if (subscribe_if_local_disabled()) return true;
  // Only tagged editor states are passed on; any other request is logged and dropped, and the
  // forwarder keeps running.
  auto* state = std::get_if<Tagged<EditorState>>(&request);
  if (state == nullptr) {
    CV_WARN(kTarget, "Corvane Local forwarder dropping message {}", debug_text(request));
    return true;
  }
  // A failed send means the compatibility receiver is gone; returning false then ends
  // BridgeLoop::run.
  if (!compat.send(std::move(*state))) {
    CV_ERROR(kTarget, "forwarding error");
    return false;
  }
  return true;
}

void forward_compat_messages(CompatInputs inputs) {
  // The tune result supplies the context length, the beam count and the generation limit.
  ut::UserThreadConfig config{
      .cpu_requests = std::move(inputs.cpu_requests),
      .context_requests = std::move(inputs.context_requests),
      .inform_sink = std::move(inputs.reply_sender),
      .languages = inputs.model ? inputs.model->languages() : nullptr,
      .context_length = inputs.tune.context_length,
      .beam_count = inputs.tune.beams,
      .max_generated = inputs.tune.work_limit,
  };
  // When there is no model, or it reports no languages, the query state gets an empty list instead
  // of a null pointer.
  if (!config.languages) config.languages = std::make_shared<const std::vector<std::string>>();
  auto record = ut::UserThread::create(std::move(config));
  auto [queue, queue_rx] = ut::user_message_channel();
  auto shutdown = std::make_shared<ut::ShutdownSignal>();
  auto fold_rx = std::make_shared<ut::UserMessageReceiver>(std::move(queue_rx));
  std::thread timer = panic_support::start_named_thread(
      "local-compat-forwarder-timer", [sender = queue, shutdown, period = inputs.tick_period] {
        ut::user_thread_timer(sender, shutdown, period);
      });
  std::thread fold = panic_support::start_named_thread(
      "local-compat-forwarder-fold", [fold_rx, record = std::move(record), shutdown]() mutable {
        ut::user_query_fold(std::move(*fold_rx), std::move(record), shutdown);
      });

  for (;;) {
    // An empty result means the compatibility channel has closed, which is the normal end.
    auto message = inputs.messages.recv();
    if (!message) break;
    // Waits while the fold's queue is full: the back-pressure point.
    if (!queue.send(ut::UserMessage{std::move(*message)})) {
      CV_ERROR(kTarget, "Error forwarding local 03 to 01: SendError(())");
      CV_ERROR(kTarget, "Error forwarding to cpu model ()");
      break;
    }
  }
  // The timer holds a sender too: it ends with the signal, and then the
  // fold's input ends once it has drained.
  { auto gone = std::move(queue); }
  shutdown->complete();
  // The timer is joined before the fold because the fold's input stays open until the timer has
  // dropped its sender.
  timer.join();
  fold.join();
}

void setup_local_bridge(cpu_model::CpuModel model, TuneResult tune,
                        const DownloadedModel& downloaded, EngineThreadInputs inputs,
                        const EngineSteps& steps) {
  // The query state writes replies through reply_sender into reply_tx, and BridgeLoop reads them
  // from reply_rx.
  auto [reply_tx, reply_rx] = async_world::unbounded_channel<EngineReply>();

  // hparams is copied here because the model is moved into the CPU thread on the next line.
  cpu_model::HParams hparams = model.hparams;
  auto [cpu_tx, cpu_rx] = ut::cpu_channel();
  ut::start_cpu_thread(std::move(cpu_rx),
                       ut::CpuWorker(ut::CpuLoopState::for_model(std::move(model))),
                       hparams.max_batches)
      .detach();
  // The copy goes to the context forwarder and the original to the compatibility forwarder, so
  // both send work to the same CPU thread.
  ut::CpuSender second_cpu_tx = cpu_tx;
  auto [context_tx, context_rx] = ut::context_channel();
  ut::start_context_forwarder(std::move(context_rx), std::move(second_cpu_tx), hparams).detach();

  ut::InformSink reply_sender =
      [replies =
           std::move(reply_tx)](Tagged<Inform> inform) -> std::expected<void, cpu_model::Error> {
    // A closed reply channel is reported to the query state as SendError.
    if (!replies.send(EngineReply{std::move(inform)})) {
      return std::unexpected(cpu_model::Error(cpu_model::ErrorKind::SendError));
    }
    return {};
  };

  auto [compat_tx, compat_rx] = async_world::unbounded_channel<Tagged<EditorState>>();
  // The inputs are held in a shared_ptr so the thread's callable can capture them by copy; they
  // are moved out once inside the thread.
  auto compat = std::make_shared<CompatInputs>(
      CompatInputs{std::move(cpu_tx), std::move(context_tx), std::move(reply_sender),
                   downloaded.loaded_model, tune, std::move(compat_rx), steps.tick_period});
  panic_support::start_named_thread("local-compat-forwarder", [compat] {
    forward_compat_messages(std::move(*compat));
  }).detach();

  // When run returns and setup_local_bridge exits, the loop and its compatibility sender are
  // destroyed, which lets forward_compat_messages' receive end.
  BridgeLoop loop(std::move(inputs.engine_messages), std::move(inputs.on_reply),
                  std::move(compat_tx), std::move(reply_rx));
  // The start time is taken just before Serving, so tag offsets count from the moment messages can
  // flow.
  auto start = Clock::now();
  milestone(steps, EngineMilestone::Serving);
  loop.run(start);
}

void run_engine_thread(EngineThreadInputs inputs, EngineSteps steps) {
  CV_INFO(kTarget, "Corvane Local communication thread started.");
  wait_until_enabled();

  // The measured time covers acquisition, the processor check and assembly.
  auto load_start = Clock::now();
  CV_INFO(kTarget, "Loading model...");
  auto prepared = load_model(steps);
  if (!prepared) {
    CV_ERROR(kTarget, "Error preparing model {}", prepared.error().text());
    return;
  }
  auto load_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - load_start);
  // For example, 1500 ms is logged as "1.50 seconds".
  CV_INFO(kTarget, "Done loading model (took {:.2f} seconds).",
          static_cast<double>(load_ms.count()) / 1000.0);
  milestone(steps, EngineMilestone::Loaded);

  // The tune step takes the model by reference and runs before the model is moved into the CPU
  // thread.
  auto tuned = steps.tune(prepared->model);
  if (!tuned) {
    CV_ERROR(kTarget, "Error preparing model {}", tuned.error().text());
    return;
  }
  // The tune result is stored before the Tuned milestone, so a milestone handler can already read
  // it.
  tune_result_slot().set(*tuned);
  milestone(steps, EngineMilestone::Tuned);

  setup_local_bridge(std::move(prepared->model), *tuned, prepared->downloaded, std::move(inputs),
                     steps);
}

std::thread start_engine_thread(EngineThreadInputs inputs, EngineSteps steps) {
  // The inputs and steps are moved into a shared pair so the thread's callable can be copied;
  // run_engine_thread receives them by move.
  auto parts = std::make_shared<std::pair<EngineThreadInputs, EngineSteps>>(std::move(inputs),
                                                                            std::move(steps));
  return panic_support::start_named_thread("local-forwarder", [parts] {
    run_engine_thread(std::move(parts->first), std::move(parts->second));
  });
}

}  // namespace orvel_local
