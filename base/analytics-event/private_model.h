#pragma once
// The four global analytics properties that describe the model the engine is
// set to use, and tell a model of the user's team from a public one.

#include <optional>
#include <string>

namespace analytics_event {

// The members of a model record that these properties read. The model record
// itself lives with the models API; its callers fill this view from it.
struct ModelIdentity {
  std::string model_id;                         // modelId
  std::string model_hash;                       // crc32OverFileWithoutHeaders
  std::optional<std::string> owned_by_team_id;  // ownedByTeamId: present for a team's model
  std::optional<std::string> source_type;       // sourceType
};

// Writes "using_private_local_model", "private_local_model_id",
// "private_local_model_source" (removed when the model has no source type) and
// "local_model_hash", each as its own registry operation.
void set_private_model_properties(const ModelIdentity& model);

}  // namespace analytics_event
