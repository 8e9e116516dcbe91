#pragma once
// Extra properties of analytics events that belong to no single component:
// session properties (this run, in memory), version properties (the object
// "version_<version>_properties", surviving restarts of one product version)
// and global properties (the object "global_properties", written by the
// product's other programs).

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/analytics-event/property_map.h"
#include "base/analytics-event/registry.h"
#include "base/application/product_version.h"
#include "base/json/decode.h"
#include "shared/defaults/object_storage.h"

namespace defaults {

struct VersionProperties {
  std::string version;
  std::map<std::string, std::string> properties;

  // {"version":"4.240.0","properties":{"has_g_c_file":"true"}}
  json::Value to_json() const;
  bool operator==(const VersionProperties&) const = default;
};

std::expected<VersionProperties, json::Error> json_decode(json::Node node,
                                                          std::type_identity<VersionProperties>);

inline constexpr std::string_view kGlobalPropertiesName = "global_properties";
// How long recording a version property waits for another process's lock on
// the object before it drops the write.
inline constexpr int kVersionLockWaitMilliseconds = 3000;
// "version_" + version + "_properties".
std::string version_properties_name(std::string_view version);

// The session properties and the locks of the two objects. The process has
// one (properties_store()); tests build their own with a storage and version
// of their choosing.
class PropertiesStore {
 public:
  explicit PropertiesStore(ObjectStorage storage = object_storage_location(),
                           std::string version = std::string(application::kProductVersion));

  void set_session_property(std::string key, std::string value);

  // Adds or replaces one entry of the version properties object, keeping the
  // others. The read-modify-write holds the in-process version lock and a
  // named lock beside the object, so that engine processes of other models
  // never drop each other's entries. A failed write is dropped, and so is the
  // write when another holds the named lock past kVersionLockWaitMilliseconds.
  void record_version_property(const std::string& key, const std::string& value);

  // Adds "session_" + k, "version_" + k and the global k, in this order, each
  // replacing an entry of the same key. Never fails; unreadable objects add
  // nothing and are logged by the storage.
  void load_persisted_properties(analytics_event::PropertyMap& properties);

 private:
  ObjectStorage storage_;
  std::string version_;
  std::mutex session_lock_;
  std::map<std::string, std::string> session_properties_;
  std::mutex version_lock_;
  bool lock_timed_out_ = false;  // under version_lock_
  std::mutex global_lock_;
};

// The process's store, created on first use and never destroyed.
PropertiesStore& properties_store();

void set_session_property(std::string key, std::string value);
void record_version_property(const std::string& key, const std::string& value);
void load_persisted_properties(analytics_event::PropertyMap& properties);

// The observer "properties-observer": adds the three groups to "heartbeat"
// events (and to every gathering for "wildcard", which the analytics layer decides).
std::unique_ptr<analytics_event::AnalyticsObserver> properties_observer();

}  // namespace defaults
