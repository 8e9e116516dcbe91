#pragma once
// The model lists that the cache worker and its tests write and expect.

#include <string>
#include <vector>

#include "shared/models_api/model_metadata.h"

namespace models_api::testing {

// `count` models whose ids start with `tag`.
inline std::vector<ModelMetadata> worker_list(const std::string& tag, int count) {
  std::vector<ModelMetadata> list;
  for (int i = 0; i < count; ++i) {
    ModelMetadata m;
    m.model_id = tag + "-" + std::to_string(i);
    m.upload_time = date_time::DateTime::from_utc(1621957080 + i, 0);
    m.crc32_over_file_without_headers = "0000abcd";
    m.model_size = ModelSize::Small;
    m.display_name = "model " + std::to_string(i);
    list.push_back(std::move(m));
  }
  return list;
}

}  // namespace models_api::testing
