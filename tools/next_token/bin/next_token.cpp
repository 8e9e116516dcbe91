// Loads a model file and prints the best next-token scores after a list of
// token ids, for one language id. Longer lists are evaluated in chunks of 16
// tokens with the key/value cache, as the engine feeds a prefix.
//   next_token --model FILE --hash HASH [--size xsmall|small|medium]
//              --tokens 464,198,220 [--language 0] [--top 10] [--threads N]
// A model of another shape (as the model writer makes them for tests):
//   next_token --model FILE --hash HASH --layers N --heads H --width D [--vocab V]

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <optional>

#include "base/pool/pool.h"
#include "dive/cpu_model/forward.h"
#include "dive/model_file_protocol/model_file.h"
#include "shared/orvel_protocol/meta_data_loader.h"
#include "tools/model_writer/model_writer.h"

int main(int argc, char** argv) {
  CLI::App app{"Prints the best next-token scores of a model file after a list of tokens."};
  // When --size is not given, the built-in size defaults to xsmall.
  std::string path, hash, size = "xsmall";
  std::vector<std::uint32_t> tokens;
  std::int32_t language = 0;
  std::size_t top = 10, threads = 0;
  app.add_option("--model", path, "model file")->required();
  app.add_option("--hash", hash, "model hash (CRC-32 of the tensor section)")->required();
  app.add_option("--size", size, "built-in size")
      ->check(CLI::IsMember({"xsmall", "small", "medium"}));
  app.add_option("--tokens", tokens, "token ids")->required()->delimiter(',');
  app.add_option("--language", language, "language id");
  app.add_option("--top", top, "how many scores to print");
  app.add_option("--threads", threads, "pool threads (default: all)");
  model_writer::Architecture custom;
  // The --layers option switches to a custom shape, and the other shape flags require it. Any flag
  // left out keeps its Architecture default, for example 1 head, width 32 and vocab 50257.
  auto* layers = app.add_option("--layers", custom.n_layers, "blocks of a custom shape");
  app.add_option("--heads", custom.n_head, "attention heads")->needs(layers);
  app.add_option("--width", custom.width, "model width")->needs(layers);
  app.add_option("--vocab", custom.vocab, "token rows")->needs(layers);
  CLI11_PARSE(app, argc, argv);

  // A --threads value of 0 leaves the limit unset. Otherwise the ThreadLimit is held until main
  // returns.
  std::optional<pool::ThreadLimit> limit;
  if (threads > 0) limit.emplace(threads);
  // The --size value was checked against the three names, so anything that is not xsmall or small
  // is medium here.
  auto model_size = size == "xsmall"  ? orvel_protocol::ModelSize::XSmall
                    : size == "small" ? orvel_protocol::ModelSize::Small
                                      : orvel_protocol::ModelSize::Medium;
  // A custom shape is loaded against a tensor list derived from it, and a built-in size through
  // read_model_file. Both paths check the hash.
  auto loaded = [&] {
    if (*layers) {
      auto params = model_writer::tensor_list(custom);
      return model_file_protocol::load_model_file(path, params, hash);
    }
    return model_file_protocol::read_model_file(path, model_size, hash);
  }();
  if (!loaded) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), loaded.error().display().c_str());
    return 1;
  }
  // The languages are read before *loaded is moved into the shared store.
  const auto languages = loaded->languages();
  auto store = std::make_shared<const model_file_protocol::LoadedModelFile>(std::move(*loaded));
  // The custom shape is used by default and replaced by the built-in record's architecture when
  // --layers was not given.
  orvel_protocol::ArchParams arch{custom.n_layers, custom.n_head};
  if (!*layers) arch = orvel_protocol::meta_data_loader::builtin_record(model_size).arch;
  auto model = cpu_model::build_cpu_model(store, arch.n_layers, arch.n_head);
  if (!model) {
    std::fprintf(stderr, "cannot build the model: %s\n", model.error().display().c_str());
    return 1;
  }

  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::uint32_t> past;
  std::vector<float> scores;
  // Tokens go in slices of at most 16, each with the earlier tokens as past. With 21 tokens, the
  // first slice covers tokens 0 to 15 with an empty past and the second covers 16 to 20 with those
  // 16 as past. Only the last slice's scores are kept.
  for (std::size_t at = 0; at < tokens.size(); at += 16) {
    std::vector<std::uint32_t> chunk(tokens.begin() + at,
                                     tokens.begin() + std::min(tokens.size(), at + 16));
    auto out = cpu_model::evaluate_next_token_logits(
        *model, {cpu_model::ModelInput{chunk, language, past}});
    if (!out) {
      std::fprintf(stderr, "evaluation failed: %s\n", out.error().display().c_str());
      return 1;
    }
    // One input was passed in, so the first result row holds the scores.
    scores.assign((*out)[0].begin(), (*out)[0].end());
    past.insert(past.end(), chunk.begin(), chunk.end());
  }
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();

  // Probabilities: softmax in single precision with the maximum subtracted.
  float max = *std::max_element(scores.begin(), scores.end());
  // Subtracting the maximum keeps every exponent at or below 0, so exp cannot overflow and the top
  // score adds exactly 1 to the sum.
  float sum = 0;
  for (float s : scores) sum += std::exp(s - max);
  std::vector<std::size_t> order(scores.size());
  std::iota(order.begin(), order.end(), 0);
  // The count is clamped to the vocabulary, so a --top larger than the score count prints every
  // row.
  top = std::min(top, order.size());
  // Equal scores are ordered by the lower token id, which gives the same order as a stable sort by
  // score.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(top), order.end(),
                    [&](std::size_t a, std::size_t b) {
                      return scores[a] > scores[b] || (scores[a] == scores[b] && a < b);
                    });
  // A language id outside the file's language list is printed as "?".
  std::string language_name =
      language >= 0 && static_cast<std::size_t>(language) < languages->size()
          ? (*languages)[language]
          : "?";
  std::printf("# %zu tokens, language %d (%s), %.1f ms on %zu threads\n", tokens.size(), language,
              language_name.c_str(), ms, pool::thread_count());
  std::printf("# rank token score probability\n");
  for (std::size_t r = 0; r < top; ++r) {
    std::size_t id = order[r];
    // The probability is exp(score − max) / sum, the softmax of the full score list.
    std::printf("%zu %zu %.6g %.6g\n", r + 1, id, scores[id], std::exp(scores[id] - max) / sum);
  }
  return 0;
}
