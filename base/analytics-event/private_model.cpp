#include "base/analytics-event/private_model.h"

#include "base/analytics-event/registry.h"

namespace analytics_event {

void set_private_model_properties(const ModelIdentity& model) {
  // An empty team id still names a team: presence is what counts.
  insert_global_property_value("using_private_local_model", model.owned_by_team_id.has_value());
  set_global_property("private_local_model_id", model.model_id);
  if (model.source_type) {
    set_global_property("private_local_model_source", *model.source_type);
  } else {
    remove_global_property("private_local_model_source");
  }
  insert_global_property_value("local_model_hash", model.model_hash);
}

}  // namespace analytics_event
