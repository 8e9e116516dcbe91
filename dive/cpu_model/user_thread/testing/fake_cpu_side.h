#pragma once
// Test support for the user thread without a model: the test holds the
// receiving ends of the CPU and context channels and answers each request
// with scores of its choosing; trees sent to the client are collected.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "dive/cpu_model/user_thread/candidates.h"
#include "dive/cpu_model/user_thread/user_thread.h"

namespace cpu_model::user_thread::testing {

// Scores over the model vocabulary: `high` tokens get 10, 9, 8, ... in order,
// all others 0.
inline Logits scores_favouring(const std::vector<TokenId>& high) {
  std::vector<float> x(process_vocabulary().size(), 0.0f);
  for (std::size_t i = 0; i < high.size(); ++i) x[high[i]] = 10.0f - static_cast<float>(i);
  return std::make_shared<const std::vector<float>>(std::move(x));
}

struct FakeCpuSide {
  std::pair<CpuSender, CpuReceiver> cpu = cpu_channel();
  std::pair<ContextSender, ContextReceiver> context = context_channel();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<Tagged<Inform>>> informs =
      std::make_shared<std::vector<Tagged<Inform>>>();
  std::shared_ptr<bool> refuse = std::make_shared<bool>(false);

  UserThreadConfig config(std::uint64_t beam_count = 3, std::uint64_t max_generated = 16,
                          std::uint64_t context_length = 200) {
    InformSink sink = [m = mutex, informs = informs,
                       refuse = refuse](Tagged<Inform> i) -> std::expected<void, Error> {
      if (*refuse) return std::unexpected(Error(ErrorKind::SendError));
      std::lock_guard lock(*m);
      informs->push_back(std::move(i));
      return {};
    };
    UserThreadConfig c{
        .cpu_requests = cpu.first,
        .context_requests = context.first,
        .inform_sink = std::move(sink),
        .languages = std::make_shared<const std::vector<std::string>>(
            std::vector<std::string>{"Rust", "Python"}),
        .context_length = context_length,
        .beam_count = beam_count,
        .max_generated = max_generated,
    };
    return c;
  }

  std::vector<Tagged<Inform>> trees() const {
    std::lock_guard lock(*mutex);
    return *informs;
  }

  std::vector<ContextRequest> context_requests() {
    std::vector<ContextRequest> out;
    while (auto r = context.second.try_recv()) out.push_back(std::move(*r));
    return out;
  }
  std::vector<CpuRequest> cpu_requests() {
    std::vector<CpuRequest> out;
    while (auto r = cpu.second.try_recv()) out.push_back(std::move(*r));
    return out;
  }

  // The one waiting context request, answered with the given scores.
  void answer_context(const Logits& scores) {
    auto requests = context_requests();
    ASSERT_EQ(requests.size(), 1u);
    auto& request = requests[0];
    WorkOutputs out;
    out.push_back(CpuWorkOutput{{ContextPiece{request.inputs[0].tokens, nullptr, 0}}, scores});
    request.on_done(std::move(out));
  }

  // The outputs for a step request, every input answered with the scores.
  // Without `grow`, the context stays one piece (a search that never fills
  // the caches).
  static WorkOutputs outputs_for(const CpuRequest& request, const Logits& scores,
                                 bool grow = true) {
    WorkOutputs out;
    for (const auto& item : request.inputs) {
      auto context = grow ? item.context : std::vector<ContextPiece>{};
      context.push_back(ContextPiece{item.tokens, nullptr, 0});
      out.push_back(CpuWorkOutput{std::move(context), scores});
    }
    return out;
  }

  // The one waiting step request, every input answered with the scores.
  void answer_step(const Logits& scores) {
    auto requests = cpu_requests();
    ASSERT_EQ(requests.size(), 1u);
    requests[0].on_done(outputs_for(requests[0], scores));
  }
};

}  // namespace cpu_model::user_thread::testing
