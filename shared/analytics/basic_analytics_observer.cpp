/*
 * Fills the global properties of an analytics event with process, system, hardware and experiment
 * facts. Every system query goes through BasicSources, a set of callables that system() binds to
 * live platform calls; any other set can be passed to the three-argument
 * collect_global_properties. BasicKept holds the values fixed for the life of the process: start
 * time, experiment snapshot, processor facts and Docker state. Each is computed once under
 * std::call_once on first use. The two-argument overload keeps one process-wide pair of sources
 * and kept values, and basic_observer hands that overload to every_kind_observer.
 */
#include "shared/analytics/basic_analytics_observer.h"

#include <fmt/format.h>

#include "base/application/product_version.h"
#include "base/platform/process_info.h"
#include "base/system_util/docker.h"
#include "base/system_util/process_tree.h"
#include "base/system_util/siphash.h"
#include "base/text/utf8.h"
#include "shared/analytics/observers.h"
#include "shared/defaults/active_experiment.h"

namespace analytics {
namespace {

using analytics_event::Json;
using analytics_event::PropertyMap;

// Addresses that many machines share: no identity in them.
constexpr system_util::HardwareAddress kUnusableAddresses[] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0xAC, 0xDE, 0x48, 0x00, 0x11, 0x22},
};

// A missing value becomes JSON null; the property is still written.
Json optional_number(std::optional<std::uint32_t> value) {
  return value ? Json(*value) : Json(nullptr);
}

Json optional_bool(std::optional<bool> value) {
  return value ? Json(*value) : Json(nullptr);
}

// A missing status gives 0; otherwise bytes are divided by 1024, so 8589934592 bytes give 8388608.
std::uint64_t kib(std::optional<system_util::MemoryStatus> status, bool total) {
  if (!status) return 0;
  return (total ? status->total_bytes : status->available_bytes) / 1024;
}

// Gives "Unknown" when the path or its stem is missing, JSON null when the stem is not valid
// UTF-8, and the stem text otherwise.
Json binary_name(const std::optional<std::filesystem::path>& executable) {
  if (!executable) return "Unknown";
  auto stem = system_util::file_stem(*executable);
  if (!stem) return "Unknown";
  if (!text::is_valid_utf8(*stem)) return nullptr;
  return *stem;
}

}  // namespace

// Takes only the configuration fields that collect_global_properties reads.
ExperimentSnapshot ExperimentSnapshot::of(const defaults::Configuration& configuration) {
  ExperimentSnapshot snapshot;
  snapshot.experiment = configuration.experiment;
  snapshot.variation = configuration.variation;
  snapshot.rollouts = configuration.rollouts;
  snapshot.flags.assign(configuration.flags.begin(), configuration.flags.end());
  snapshot.experiment_source = configuration.experiment_source;
  return snapshot;
}

// Each callable queries the platform again on every call; only the values cached in BasicKept are
// read once.
BasicSources BasicSources::system() {
  BasicSources s;
  s.process_id = [] { return static_cast<std::uint32_t>(platform::current_process_id()); };
  s.parent_of = [](std::uint32_t pid) { return system_util::parent_process_id(pid); };
  s.resident_bytes = [](std::uint32_t pid) { return system_util::process_resident_bytes(pid); };
  s.kernel = [] { return system_util::kernel_release(); };
  s.processors = [] { return system_util::processor_count(); };
  s.memory = [] { return system_util::memory_status(); };
  s.adapters = [] { return system_util::hardware_addresses(); };
  s.host_name = [] { return system_util::host_name(); };
  s.experiment = [] { return *defaults::current_active_experiment(); };
  s.processor = [] { return system_util::processor_facts(); };
  s.docker = [] { return system_util::docker_engine_running(); };
  // Turns the platform's result into std::optional of a path, nullopt when no path is known.
  s.executable = []() -> std::optional<std::filesystem::path> {
    auto path = platform::current_executable_path();
    if (!path) return std::nullopt;
    return *path;
  };
  s.now = [] { return std::chrono::steady_clock::now(); };
  return s;
}

std::chrono::steady_clock::time_point BasicKept::start(const BasicSources& sources) {
  // The first caller sets start_, and concurrent first callers wait for it, so elapsed counts from
  // the first collection, not from process start.
  std::call_once(start_once_, [&] { start_ = sources.now(); });
  return start_;
}

const ExperimentSnapshot& BasicKept::experiment(const BasicSources& sources) {
  std::call_once(experiment_once_,
                 [&] { experiment_ = ExperimentSnapshot::of(sources.experiment()); });
  return experiment_;
}

const system_util::ProcessorFacts& BasicKept::processor(const BasicSources& sources) {
  std::call_once(processor_once_, [&] { processor_ = sources.processor(); });
  return processor_;
}

bool BasicKept::docker(const BasicSources& sources) {
  std::call_once(docker_once_, [&] { docker_ = sources.docker(); });
  return docker_;
}

// Uses the first adapter address that is not in kUnusableAddresses; with none, the result is the
// empty string.
std::string install_uuid(const std::vector<system_util::HardwareAddress>& adapters,
                         std::string_view host_name) {
  const system_util::HardwareAddress* usable = nullptr;
  for (const auto& address : adapters) {
    if (std::find(std::begin(kUnusableAddresses), std::end(kUnusableAddresses), address) ==
        std::end(kUnusableAddresses)) {
      usable = &address;
      break;
    }
  }
  if (usable == nullptr) return "";
  const auto& a = *usable;
  // The address is written as six upper-case two-digit hex bytes joined by colons.
  std::string bytes =
      fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", a[0], a[1], a[2], a[3], a[4], a[5]);
  // A 0xFF byte follows, then the host name's length as 8 little-endian bytes, then the name; for
  // "box" the length bytes are 03 followed by seven zeros. The SipHash-1-3 of these bytes is
  // returned in decimal.
  bytes.push_back('\xff');
  std::uint64_t length = host_name.size();
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  bytes.append(host_name);
  return std::to_string(system_util::siphash13(bytes));
}

void collect_global_properties(PropertyMap& properties, const BasicSources& sources,
                               BasicKept& kept) {
  const std::string version(application::kProductVersion);
  const std::uint32_t pid = sources.process_id();
  properties.insert("current_version", version);
  properties.insert("process_id", pid);
  properties.insert("arch", "x86_64");
  // parent_of is called again below for the grandparent; the two results are not shared.
  properties.insert("parent_process_id", optional_number(sources.parent_of(pid)));

  const auto elapsed = sources.now() - kept.start(sources);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  // Whole seconds plus the remaining nanoseconds; 2.5 s gives secs 2 and nanos 500000000, since
  // duration_cast truncates.
  properties.insert("elapsed",
                    Json{{"secs", static_cast<std::uint64_t>(secs.count())},
                         {"nanos", static_cast<std::uint32_t>((elapsed - secs).count())}});

  std::optional<std::uint32_t> grandparent;
  if (auto parent = sources.parent_of(pid)) grandparent = sources.parent_of(*parent);
  properties.insert("grandparent_process_id", optional_number(grandparent));

  const auto kernel = sources.kernel();
  properties.insert("os", "Linux");
  // Either "linux " with the release or "Error " with the failure text.
  properties.insert("os_version", kernel ? "linux " + kernel->release : "Error " + kernel.error());
  properties.insert("available_processors", sources.processors());
  properties.insert("total_memory", kib(sources.memory(), true));
  properties.insert("free_memory", kib(sources.memory(), false));
  // Resident bytes are divided by 1000, unlike the memory figures above; an unreadable value gives
  // 0.
  properties.insert("process_memory", sources.resident_bytes(pid).value_or(0) / 1000);

  // A missing host name is hashed as the empty string.
  const std::string host = sources.host_name().value_or("");
  properties.insert("install_uuid", install_uuid(sources.adapters(), host));
  const std::optional<std::string> host_again = sources.host_name();
  // The host name is read a second time; a missing or non-UTF-8 name is written as "".
  properties.insert("hostname",
                    host_again && text::is_valid_utf8(*host_again) ? *host_again : std::string());
  // False when the kernel release could not be read.
  properties.insert("is_wsl", kernel && system_util::is_wsl_release(kernel->release));
  properties.insert("is_debug_mode", false);

  const ExperimentSnapshot& experiment = kept.experiment(sources);
  properties.insert("experiment_variation", experiment.variation);
  properties.insert("experiment", experiment.experiment);
  Json variants = Json::array();
  // Only flags that carry a variant name contribute, in the snapshot's flag order.
  for (const auto& [name, flag] : experiment.flags) {
    if (flag.variant_name) variants.push_back(*flag.variant_name);
  }
  properties.insert("flags_variants", std::move(variants));
  // Rollouts are wrapped and separated by "@": a and b give "@a@b@", and none gives "@@" through
  // the check below.
  std::string rollouts = "@";
  for (const auto& rollout : experiment.rollouts.value_or(std::vector<std::string>{})) {
    rollouts += rollout + "@";
  }
  if (rollouts.size() == 1) rollouts += "@";
  properties.insert("rollouts", rollouts);
  // The source enum's value indexes the name table.
  properties.insert("experiment_source",
                    std::string(defaults::kExperimentSourceNames[static_cast<std::size_t>(
                        experiment.experiment_source)]));
  properties.insert("binaryVersion", version);

  const system_util::ProcessorFacts& cpu = kept.processor(sources);
  // A capability the processor facts leave unknown is written as null.
  properties.insert("is_vm", optional_bool(cpu.hypervisor_present));
  properties.insert("cpu_supports_fma", optional_bool(cpu.fma));
  properties.insert("cpu_supports_avx", optional_bool(cpu.avx));
  properties.insert("cpu_supports_avx2", optional_bool(cpu.avx2));
  properties.insert("hypervisor", system_util::hypervisor_text(cpu));
  properties.insert("binary_name", binary_name(sources.executable()));
  properties.insert("is_docker_running", kept.docker(sources));
  properties.insert("apple_cpu_kind", nullptr);
}

void collect_global_properties(PropertyMap& properties, const PropertyMap&) {
  // Built on the first call, with thread-safe static initialization, and never deleted, so no
  // destructor runs on them at exit.
  static const BasicSources* sources = new BasicSources(BasicSources::system());
  static BasicKept* kept = new BasicKept;
  collect_global_properties(properties, *sources, *kept);
}

std::unique_ptr<analytics_event::AnalyticsObserver> basic_observer() {
  // The callback passes the event context on, and the overload it calls ignores it.
  return every_kind_observer(kBasicObserverName,
                             [](PropertyMap& properties, const PropertyMap& context) {
                               collect_global_properties(properties, context);
                             });
}

}  // namespace analytics
