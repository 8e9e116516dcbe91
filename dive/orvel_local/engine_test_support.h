#pragma once
// For the engine bridge's tests: a small model file that the real engine
// loads, assembles, tunes in moments and serves (one block of width 32 over
// the whole vocabulary), and the same model as the acquisition hands it on.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "dive/orvel_local/download_state.h"
#include "shared/orvel_protocol/model_metadata.h"
#include "tools/model_writer/model_writer.h"

namespace orvel_local::testing {

inline constexpr model_writer::Architecture kSmallArchitecture{1, 2, 32, 50257, 256, 30};

// Writes the small model (or one of `arch`) to `path`, leaving out the
// tensor named `drop`; gives its file-form metadata.
inline orvel_protocol::ModelMetadata write_small_model(
    const std::filesystem::path& path, std::string_view drop = {},
    const model_writer::Architecture& arch = kSmallArchitecture) {
  auto params = model_writer::tensor_list(arch);
  std::erase_if(params, [&](const auto& p) { return p.name == drop; });
  auto written = model_writer::write_model_file(path, params, 7, {});
  if (!written) throw std::runtime_error(written.error());
  orvel_protocol::ModelMetadata metadata;
  metadata.arch = {arch.n_layers, arch.n_head};
  metadata.model_hash = written->hash;
  metadata.model_length = written->tensor_bytes;
  metadata.params = params;
  return metadata;
}

// The small model written into `folder` and loaded, as the acquisition gives it.
inline DownloadedModel small_downloaded_model(
    const std::filesystem::path& folder, std::string_view drop = {},
    const model_writer::Architecture& arch = kSmallArchitecture) {
  auto path = folder / "model.corvanemodel";
  DownloadedModel model;
  model.metadata = write_small_model(path, drop, arch);
  model.path = path.string();
  auto loaded =
      model_file_protocol::load_model_file(path, model.metadata.params, model.metadata.model_hash);
  if (!loaded) throw std::runtime_error("the small model does not load");
  model.loaded_model =
      std::make_shared<const model_file_protocol::LoadedModelFile>(std::move(*loaded));
  return model;
}

}  // namespace orvel_local::testing
