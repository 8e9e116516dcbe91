#pragma once
// The forward pass: a batch of inputs through the model into fp16 scores over
// the vocabulary, with each input's keys and values appended to the cache of
// its attention slot (input k uses slot k).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "dive/cpu_model/model.h"
#include "dive/cpu_model_error/error.h"
#include "dive/orvel/token_ids.h"

namespace cpu_model {

struct ModelInput {
  // The tokens to evaluate now, in order.
  std::vector<std::uint32_t> tokens;
  // Selects the per-language layer-norm rows.
  std::int32_t language_id = 0;
  // The tokens evaluated before them (whose keys and values the input's slot
  // holds); only their count and their newlines are read.
  std::vector<std::uint32_t> past_tokens;
};

// "ModelInput { tokens: [..], language_id: .., past_tokens: [..] }".
std::string debug_string(const ModelInput& input);
// "[ModelInput { .. }, ..]".
std::string debug_string(const std::vector<ModelInput>& batch);

// The scores of every evaluated token: K x T rows of V fp16 values (T tokens
// per input), a view of the output layer's own buffer, valid until the next
// call. One input may carry up to 16 tokens, several inputs one token each.
// Errors: Msg when the processor cannot run the kernels; OutOfRange for a
// language id outside the model's tables, or a token id, newline count or
// position without an embedding row.
std::expected<std::span<const f16>, Error> evaluate_model(CpuModel& model,
                                                          std::vector<ModelInput> batch);

// For each input, the single-precision scores of the token that follows its
// last token; views of the model's buffer, valid until the next call. The
// final layer norm and the output layer run on those rows only.
std::expected<std::vector<std::span<const float>>, Error> evaluate_next_token_logits(
    CpuModel& model, std::vector<ModelInput> batch);

}  // namespace cpu_model
