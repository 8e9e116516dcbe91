// Writes a model file with seeded weights and prints its model hash.
//   model_writer --out FILE --size xsmall|small|medium
//   model_writer --out FILE --layers N --heads H --width D [--vocab V] [--positions P]
// Header: --header none|current|older, --languages a,b,c, --display-name NAME.
// Planted weights instead of seeded ones, for a built-in size only:
//   --planted TEXT or --planted-file FILE: the model continues the text's
//   tokens (each token's first occurrence) one after the other.

#include "tools/model_writer/model_writer.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

int main(int argc, char** argv) {
  CLI::App app{"Writes a model file with seeded weights and prints its model hash."};
  std::string out, size, header = "none", display_name;
  std::vector<std::string> languages;
  model_writer::Architecture arch;
  std::uint64_t seed = 1;
  // A missing --out, or a --size or --header value outside its list, makes CLI11_PARSE end the
  // program before any file is made.
  app.add_option("--out", out, "file to write")->required();
  auto* size_opt = app.add_option("--size", size, "built-in size")
                       ->check(CLI::IsMember({"xsmall", "small", "medium"}));
  // --layers cannot be combined with --size, and each other architecture option requires --layers.
  // Options that are not given keep the values Architecture starts with.
  auto* layers = app.add_option("--layers", arch.n_layers, "blocks")->excludes(size_opt);
  app.add_option("--heads", arch.n_head, "attention heads")->needs(layers);
  app.add_option("--width", arch.width, "model width")->needs(layers);
  app.add_option("--vocab", arch.vocab, "token rows")->needs(layers);
  app.add_option("--positions", arch.positions, "position rows")->needs(layers);
  app.add_option("--language-rows", arch.language_rows, "language rows")->needs(layers);
  app.add_option("--seed", seed, "weight seed");
  app.add_option("--header", header, "header form")
      ->check(CLI::IsMember({"none", "current", "older"}));
  auto* langs = app.add_option("--languages", languages, "language names")->delimiter(',');
  auto* name = app.add_option("--display-name", display_name, "display name");
  std::string planted_text, planted_file;
  auto* planted =
      app.add_option("--planted", planted_text, "chain text of planted weights")->needs(size_opt);
  auto* planted_from = app.add_option("--planted-file", planted_file, "file of the chain text")
                           ->needs(size_opt)
                           ->excludes(planted);
  CLI11_PARSE(app, argc, argv);
  // A config with neither a size nor a layer count has nothing to write, so the program exits with
  // code 2.
  if (size.empty() && !*layers) {
    std::cerr << "give --size or --layers\n";
    return 2;
  }

  // Without --size this falls through to Medium. It is then unused, because only the size branch
  // and the planted branch read it, and planted weights require --size.
  const auto built_in = size == "xsmall"  ? orvel_protocol::ModelSize::XSmall
                        : size == "small" ? orvel_protocol::ModelSize::Small
                                          : orvel_protocol::ModelSize::Medium;
  std::vector<orvel_protocol::ModelParam> params;
  if (!size.empty()) {
    params = model_writer::tensor_list(model_writer::architecture_of(built_in));
  } else {
    params = model_writer::tensor_list(arch);
  }
  model_writer::HeaderChoice choice;
  choice.form = header == "current" ? model_writer::HeaderForm::Current
                : header == "older" ? model_writer::HeaderForm::Older
                                    : model_writer::HeaderForm::None;
  // Languages and the display name are set only when given, so the header JSON leaves them out
  // otherwise.
  if (*langs) choice.languages = languages;
  if (*name) choice.display_name = display_name;
  std::expected<model_writer::Written, std::string> written;
  if (*planted || *planted_from) {
    if (*planted_from) {
      // Reading in binary mode keeps the text's bytes unchanged before encoding.
      std::ifstream in(planted_file, std::ios::binary);
      if (!in) {
        std::cerr << "cannot read " << planted_file << "\n";
        return 1;
      }
      std::stringstream text;
      text << in.rdbuf();
      planted_text = text.str();
    }
    // The limit is the width minus one, the same bound write_planted_model_file checks. For
    // xsmall, width 768 allows 767 tokens.
    auto chain = model_writer::planted_chain_of_text(
        planted_text, model_writer::architecture_of(built_in).width - 1);
    if (!chain) {
      std::cerr << chain.error() << "\n";
      return 1;
    }
    written = model_writer::write_planted_model_file(out, built_in, *chain, choice);
  } else {
    written = model_writer::write_model_file(out, params, seed, choice);
  }
  if (!written) {
    std::cerr << written.error() << "\n";
    return 1;
  }
  // On success the only output is the hash, so scripts can capture it.
  std::cout << written->hash << "\n";
  return 0;
}
