/*
 * Holds the three groups of extra event properties and adds them to heartbeat events. Session
 * properties live in memory under their own mutex. Version properties are read, changed and
 * rewritten in their stored object under an in-process mutex and a named lock file beside the
 * object. Global properties are only read. load_persisted_properties inserts the groups in a fixed
 * order, so later groups replace earlier keys, and the observer's provider reaches it through the
 * process-wide store.
 */
#include "shared/defaults/properties.h"

#include <chrono>
#include <filesystem>
#include <utility>

#include "base/json/writer.h"
#include "base/locking/named_lock.h"
#include "base/log/log.h"

namespace defaults {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kObserverName = "properties-observer";
constexpr std::string_view kAcceptedKind = "heartbeat";
constexpr std::string_view kPropertiesTarget = "defaults::properties";

class PersistedPropertiesProvider : public analytics_event::PropertiesProvider {
 public:
  // Gathers from the process-wide store at every call; the second map is not used.
  void add_properties(analytics_event::PropertyMap& properties,
                      const analytics_event::PropertyMap&) override {
    load_persisted_properties(properties);
  }
};

class NoPropertiesProvider : public analytics_event::PropertiesProvider {
 public:
  void add_properties(analytics_event::PropertyMap&, const analytics_event::PropertyMap&) override {
  }
};

class PropertiesObserver : public analytics_event::AnalyticsObserver {
 public:
  std::string name() const override { return std::string(kObserverName); }
  // An exact, case-sensitive comparison.
  bool accepts(std::string kind) const override { return kind == kAcceptedKind; }
  std::unique_ptr<analytics_event::PropertiesProvider> properties_provider() const override {
    return std::make_unique<PersistedPropertiesProvider>();
  }
  std::unique_ptr<analytics_event::PropertiesProvider> obfuscated_properties_provider()
      const override {
    return std::make_unique<NoPropertiesProvider>();
  }
};

}  // namespace

json::Value VersionProperties::to_json() const {
  json::Value entries = json::Value::object();
  for (const auto& [key, value] : properties) entries[key] = value;
  json::Value out = json::Value::object();
  // "version" is assigned before "properties", so the compact text lists it first.
  out["version"] = version;
  out["properties"] = std::move(entries);
  return out;
}

std::expected<VersionProperties, json::Error> json_decode(json::Node node,
                                                          std::type_identity<VersionProperties>) {
  VersionProperties out;
  auto read = json::read_record(
      node, "VersionProperties",
      {json::required("version", out.version), json::required("properties", out.properties)});
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

std::string version_properties_name(std::string_view version) {
  // For "4.240.0" this gives "version_4.240.0_properties".
  return "version_" + std::string(version) + "_properties";
}

PropertiesStore::PropertiesStore(ObjectStorage storage, std::string version)
    : storage_(std::move(storage)), version_(std::move(version)) {}

void PropertiesStore::set_session_property(std::string key, std::string value) {
  std::lock_guard lock(session_lock_);
  session_properties_.insert_or_assign(std::move(key), std::move(value));
}

void PropertiesStore::record_version_property(const std::string& key, const std::string& value) {
  const std::string name = version_properties_name(version_);
  // The object is read anew inside the lock, so entries written by others in the meantime are
  // kept. An absent or unreadable object starts over as a record of this version, while an
  // existing record keeps its own version field.
  auto update = [&] {
    auto record = read_stored_object<VersionProperties>(storage_, name);
    if (!record) record = VersionProperties{version_, {}};
    record->properties.insert_or_assign(key, value);
    (void)store_object_text(storage_, name, json::write_compact(record->to_json()));
  };

  // The mutex is taken first, so threads of this process take turns before they compete with other
  // processes for the file. It also guards lock_timed_out_.
  std::lock_guard lock(version_lock_);
  auto path = object_file_path(storage_, name);
  if (!path) {
    update();  // logs the missing folder and fails to write, as any other caller would
    return;
  }
  std::error_code ec;
  // The lock file is made in the namespace folder, so that folder must exist first; errors go to
  // ec and are not checked.
  fs::create_directories(path->parent_path(), ec);
  fs::path lock_path = *path;
  // For version_4.240.0_properties.prefs.json the lock file is
  // version_4.240.0_properties.prefs.json.lock.
  lock_path += ".lock";
  // A holder that never lets go (a start stopped in a debugger, any other
  // program) must not hold up this start: the wait is bounded, and while the
  // lock stays held after one timed-out wait, later records only try it.
  const std::chrono::milliseconds wait(lock_timed_out_ ? 0 : kVersionLockWaitMilliseconds);
  auto locked = locking::with_file_lock_within(lock_path, wait, [&](const fs::path&) { update(); });
  if (locked) {
    // A success clears the timed-out state, so the next record waits the full time again.
    lock_timed_out_ = false;
  } else if (locked.error().held_by_another()) {
    // Dropped like any failed write of this object.
    if (!lock_timed_out_) {
      // Only the first timeout in a row logs, so a lock that stays held gives one line however
      // many records follow.
      CV_WARN(kPropertiesTarget,
              "The lock file {} is still held after {} ms; the version property \"{}\" is not "
              "recorded",
              locking::quoted(lock_path), kVersionLockWaitMilliseconds, key);
    }
    lock_timed_out_ = true;
  } else {
    // Without a lock file the object can hardly be written either; try
    // anyway, as a lone process would.
    update();
  }
}

void PropertiesStore::load_persisted_properties(analytics_event::PropertyMap& properties) {
  std::map<std::string, std::string> session;
  {
    std::lock_guard lock(session_lock_);
    // The session map is copied under its mutex, and the inserts into the event's map run after
    // the mutex is released.
    session = session_properties_;
  }
  for (const auto& [key, value] : session) properties.insert("session_" + key, value);

  std::optional<VersionProperties> version;
  {
    std::lock_guard lock(version_lock_);
    // Reading under version_lock_ keeps the read in order with this process's own
    // record_version_property.
    version = read_stored_object<VersionProperties>(storage_, version_properties_name(version_));
  }
  // An object of another version is ignored here, although record_version_property would extend
  // it.
  if (version && version->version == version_) {
    for (const auto& [key, value] : version->properties) properties.insert("version_" + key, value);
  }

  std::optional<std::map<std::string, std::string>> global;
  {
    std::lock_guard lock(global_lock_);
    global =
        read_stored_object<std::map<std::string, std::string>>(storage_, kGlobalPropertiesName);
  }
  if (global) {
    // Global keys carry no prefix and come last, so they replace any session_ key, version_ key or
    // event key of the same name.
    for (const auto& [key, value] : *global) properties.insert(key, value);
  }
}

PropertiesStore& properties_store() {
  // The store is never deleted, so no destructor runs at exit; the function-local static creates
  // it once, on the first call.
  static auto* store = new PropertiesStore;
  return *store;
}

void set_session_property(std::string key, std::string value) {
  properties_store().set_session_property(std::move(key), std::move(value));
}

void record_version_property(const std::string& key, const std::string& value) {
  properties_store().record_version_property(key, value);
}

void load_persisted_properties(analytics_event::PropertyMap& properties) {
  properties_store().load_persisted_properties(properties);
}

std::unique_ptr<analytics_event::AnalyticsObserver> properties_observer() {
  return std::make_unique<PropertiesObserver>();
}

}  // namespace defaults
