#pragma once
// The observer "Basic": every event carries the product version, the process
// and its ancestors, the operating system and its memory, a hashed identifier
// of the machine, the active experiment, the processor's features and
// hypervisor, the executable's name and whether a Docker engine answers.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/analytics-event/property_map.h"
#include "base/analytics-event/registry.h"
#include "base/system_util/machine.h"
#include "base/system_util/memory_status.h"
#include "base/system_util/processor.h"
#include "shared/defaults/configuration.h"

namespace analytics {

inline constexpr const char* kBasicObserverName = "Basic";

// The properties of "Basic", in the order in which they are added.
inline constexpr std::array<std::string_view, 30> kBasicPropertyNames = {
    "current_version",
    "process_id",
    "arch",
    "parent_process_id",
    "elapsed",
    "grandparent_process_id",
    "os",
    "os_version",
    "available_processors",
    "total_memory",
    "free_memory",
    "process_memory",
    "install_uuid",
    "hostname",
    "is_wsl",
    "is_debug_mode",
    "experiment_variation",
    "experiment",
    "flags_variants",
    "rollouts",
    "experiment_source",
    "binaryVersion",
    "is_vm",
    "cpu_supports_fma",
    "cpu_supports_avx",
    "cpu_supports_avx2",
    "hypervisor",
    "binary_name",
    "is_docker_running",
    "apple_cpu_kind",
};

// The active experiment as it stood when the properties first needed it.
struct ExperimentSnapshot {
  std::string experiment;
  std::string variation;
  std::optional<std::vector<std::string>> rollouts;
  std::vector<std::pair<std::string, defaults::Parameter>> flags;
  defaults::ExperimentSource experiment_source = defaults::ExperimentSource::Unknown;

  static ExperimentSnapshot of(const defaults::Configuration& configuration);
};

// Where the properties come from; `system()` gives this machine's. Tests put
// in their own.
struct BasicSources {
  std::function<std::uint32_t()> process_id;
  std::function<std::optional<std::uint32_t>(std::uint32_t)> parent_of;
  std::function<std::optional<std::uint64_t>(std::uint32_t)> resident_bytes;
  std::function<std::expected<system_util::KernelRelease, std::string>()> kernel;
  std::function<unsigned()> processors;
  std::function<std::optional<system_util::MemoryStatus>()> memory;
  std::function<std::vector<system_util::HardwareAddress>()> adapters;
  std::function<std::optional<std::string>()> host_name;  // raw bytes
  // Asked once per process (BasicKept).
  std::function<defaults::Configuration()> experiment;
  std::function<system_util::ProcessorFacts()> processor;
  std::function<bool()> docker;
  std::function<std::optional<std::filesystem::path>()> executable;
  std::function<std::chrono::steady_clock::time_point()> now;

  static BasicSources system();
};

// What is measured once and kept for the rest of the process: the start of
// `elapsed`, the experiment snapshot, the processor facts and the Docker
// answer. Concurrent first runs measure once.
class BasicKept {
 public:
  std::chrono::steady_clock::time_point start(const BasicSources& sources);
  const ExperimentSnapshot& experiment(const BasicSources& sources);
  const system_util::ProcessorFacts& processor(const BasicSources& sources);
  bool docker(const BasicSources& sources);

 private:
  std::once_flag start_once_, experiment_once_, processor_once_, docker_once_;
  std::chrono::steady_clock::time_point start_;
  ExperimentSnapshot experiment_;
  system_util::ProcessorFacts processor_;
  bool docker_ = false;
};

// The machine identifier: SipHash-1-3 (zero keys) of the first usable
// adapter address as "AA:BB:CC:DD:EE:FF", a 0xFF byte, the host name's
// length (64-bit little-endian) and the host name, as decimal text; "" when
// no adapter is usable (all-zero addresses and AC:DE:48:00:11:22 are not).
std::string install_uuid(const std::vector<system_util::HardwareAddress>& adapters,
                         std::string_view host_name);

// Adds the thirty properties in their order; never fails.
void collect_global_properties(analytics_event::PropertyMap& properties,
                               const BasicSources& sources, BasicKept& kept);
// The process's: this machine, kept values shared by every run. The context is not read.
void collect_global_properties(analytics_event::PropertyMap& properties,
                               const analytics_event::PropertyMap& context);

std::unique_ptr<analytics_event::AnalyticsObserver> basic_observer();

}  // namespace analytics
