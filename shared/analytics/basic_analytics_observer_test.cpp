/*
 * Tests for the Basic observer's thirty properties. FakeMachine describes a whole machine in plain
 * fields and hands out BasicSources whose lambdas read those fields on each call. A test can
 * therefore change a field between two runs on the same BasicKept and see which properties follow
 * the change and which stay as first measured. Counters in the experiment, processor and docker
 * sources show how often BasicKept calls them. The last two tests use the real machine and the
 * process-wide registry instead.
 */
#include "shared/analytics/basic_analytics_observer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/analytics-event/registry.h"
#include "base/system_util/machine.h"
#include "shared/analytics/observers.h"

namespace analytics {
namespace {

using analytics_event::Json;
using analytics_event::PropertyMap;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

// All zero, and so skipped by install_uuid like kShared below; kEthernet is the only usable
// address of the three.
constexpr system_util::HardwareAddress kLoopback{};
constexpr system_util::HardwareAddress kShared{0xAC, 0xDE, 0x48, 0x00, 0x11, 0x22};
constexpr system_util::HardwareAddress kEthernet{0x02, 0x42, 0xAC, 0x11, 0x00, 0x02};

// A machine given in full: process 300 under 200 under 100, one usable adapter
// behind two unusable ones, a KVM guest, an experiment with two rollouts.
struct FakeMachine {
  // Child to parent: 300's parent is 200 and 200's is 100, so process_id 300 yields parent 200 and
  // grandparent 100, and 100 has no parent.
  std::map<std::uint32_t, std::uint32_t> parents{{300, 200}, {200, 100}};
  std::expected<system_util::KernelRelease, std::string> kernel =
      system_util::KernelRelease{"Linux", "6.1.0-18-amd64"};
  // 16 GiB plus 1023 bytes, and 5 GiB; the expected total_memory 16777216 and free_memory 5242880
  // are these divided by 1024 with the remainder dropped.
  std::optional<system_util::MemoryStatus> memory =
      system_util::MemoryStatus{16 * 1024 * 1024 * 1024ull + 1023, 5 * 1024 * 1024 * 1024ull};
  // process_memory is reported in thousands of bytes: 123456789 gives 123456, and 2000 gives 2 in
  // a later test.
  std::optional<std::uint64_t> resident = 123'456'789;
  std::vector<system_util::HardwareAddress> adapters{kLoopback, kShared, kEthernet};
  std::optional<std::string> host = "build-host";
  // Of the two flags only "one" names a variant, so flags_variants is ["variant-one"]; rollouts a
  // and b give "@a@b@".
  defaults::Configuration experiment = [] {
    defaults::Configuration c;
    c.experiment = "completions-ranking";
    c.variation = "B";
    c.rollouts = std::vector<std::string>{"a", "b"};
    c.experiment_source = defaults::ExperimentSource::API;
    c.flags["one"] = defaults::Parameter{json::Value(true), "variant-one"};
    c.flags["plain"] = defaults::Parameter{json::Value(1), std::nullopt};
    return c;
  }();
  system_util::ProcessorFacts cpu = [] {
    system_util::ProcessorFacts f;
    f.fma = true;
    f.avx = true;
    f.avx2 = false;
    f.hypervisor_present = true;
    f.hypervisor = system_util::HypervisorKind::KVM;
    return f;
  }();
  bool docker = true;
  std::optional<std::filesystem::path> executable = "/opt/corvane/Corvane-dive-local";
  // The clock stands still unless a test moves it, so the first run's elapsed, measured from the
  // kept start, is zero.
  steady_clock::time_point now = steady_clock::time_point(1000s);
  // Atomic because ConcurrentFirstRunsMeasureOnce calls the sources from eight threads at once.
  std::atomic<int> experiment_reads{0}, processor_reads{0}, docker_pings{0};

  void expect_kept_values_measured_once() const {
    EXPECT_EQ(experiment_reads, 1);
    EXPECT_EQ(processor_reads, 1);
    EXPECT_EQ(docker_pings, 1);
  }

  // Each lambda captures this, so the machine must outlive every run made with these sources, and
  // a changed field shows on the next call.
  BasicSources sources() {
    BasicSources s;
    s.process_id = [] { return 300u; };
    s.parent_of = [this](std::uint32_t pid) -> std::optional<std::uint32_t> {
      auto it = parents.find(pid);
      if (it == parents.end()) return std::nullopt;
      return it->second;
    };
    s.resident_bytes = [this](std::uint32_t) { return resident; };
    s.kernel = [this] { return kernel; };
    s.processors = [] { return 12u; };
    s.memory = [this] { return memory; };
    s.adapters = [this] { return adapters; };
    s.host_name = [this] { return host; };
    s.experiment = [this] {
      ++experiment_reads;
      return experiment;
    };
    s.processor = [this] {
      ++processor_reads;
      return cpu;
    };
    s.docker = [this] {
      ++docker_pings;
      return docker;
    };
    s.executable = [this] { return executable; };
    s.now = [this] { return now; };
    return s;
  }
};

// Builds fresh sources on each call while `kept` carries over, which is what separates kept values
// from re-read ones.
PropertyMap collect(FakeMachine& machine, BasicKept& kept, PropertyMap properties = {}) {
  collect_global_properties(properties, machine.sources(), kept);
  return properties;
}

TEST(BasicProperties, AllThirtyInOrderWithTheValuesOfTheMachine) {
  FakeMachine machine;
  BasicKept kept;
  const PropertyMap got = collect(machine, kept);
  // install_uuid: SipHash-1-3 of "02:42:AC:11:00:02", 0xFF, 10 as 8 bytes
  // little-endian, "build-host", computed by tools/siphash13_oracle.py.
  EXPECT_EQ(
      got.to_json().dump(),
      R"({"current_version":"4.240.0","process_id":300,"arch":"x86_64",)"
      R"("parent_process_id":200,"elapsed":{"secs":0,"nanos":0},)"
      R"("grandparent_process_id":100,"os":"Linux","os_version":"linux 6.1.0-18-amd64",)"
      R"("available_processors":12,"total_memory":16777216,"free_memory":5242880,)"
      R"("process_memory":123456,"install_uuid":"10602365182456278026",)"
      R"("hostname":"build-host","is_wsl":false,"is_debug_mode":false,)"
      R"("experiment_variation":"B","experiment":"completions-ranking",)"
      R"("flags_variants":["variant-one"],"rollouts":"@a@b@","experiment_source":"API",)"
      R"("binaryVersion":"4.240.0","is_vm":true,"cpu_supports_fma":true,)"
      R"("cpu_supports_avx":true,"cpu_supports_avx2":false,"hypervisor":"KVM",)"
      R"("binary_name":"Corvane-dive-local","is_docker_running":true,"apple_cpu_kind":null})");
  // The map's iteration order must equal kBasicPropertyNames, not only its contents.
  std::vector<std::string_view> names;
  for (const auto& [name, value] : got) names.push_back(name);
  EXPECT_EQ(names,
            std::vector<std::string_view>(kBasicPropertyNames.begin(), kBasicPropertyNames.end()));
}

TEST(BasicProperties, InstallUuidTable) {
  // A usable address placed after kEthernet in the second case, showing that only the first usable
  // adapter counts.
  const system_util::HardwareAddress other{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
  struct Case {
    std::vector<system_util::HardwareAddress> adapters;
    std::string host;
    std::string uuid;
  };
  // Values from tools/siphash13_oracle.py.
  const Case cases[] = {
      {{kEthernet}, "build-host", "10602365182456278026"},
      {{kLoopback, kEthernet, other}, "build-host", "10602365182456278026"},
      {{other, kEthernet}, "h\xc3\xa4st", "10539429450977465705"},
      {{other}, "", "9812529452107808602"},
      // Only addresses that name no machine: no identifier, whatever the host.
      {{kLoopback, kShared}, "build-host", ""},
      {{}, "build-host", ""},
  };
  // The host is streamed on failure to tell cases apart; an empty host still yields an identifier,
  // while no usable adapter gives "" whatever the host.
  for (const auto& c : cases) EXPECT_EQ(install_uuid(c.adapters, c.host), c.uuid) << c.host;
}

TEST(BasicProperties, FailedMeasurementsGiveTheirStatedValues) {
  FakeMachine machine;
  // Only the parent is known, so grandparent_process_id becomes null while parent_process_id stays
  // 200.
  machine.parents = {{300, 200}};  // the parent has gone
  machine.kernel = std::unexpected(std::string("uname failed: Bad address"));
  machine.memory.reset();
  machine.resident.reset();
  machine.adapters = {kLoopback, kShared};
  // A host name that is not UTF-8 gives hostname "".
  machine.host = std::string("bad\xff", 4);  // not UTF-8
  // Default facts: is_vm and the three cpu_supports flags become null and hypervisor "None".
  machine.cpu = {};
  // A file name that is not UTF-8 gives binary_name null, unlike an absent path.
  machine.executable = "/opt/corvane/Corvane-\xff.bin";
  machine.docker = false;
  BasicKept kept;
  PropertyMap got = collect(machine, kept);
  const Json json = got.to_json();
  EXPECT_EQ(json["parent_process_id"], 200);
  EXPECT_EQ(json["grandparent_process_id"], nullptr);
  // A failed kernel query is reported as "Error " followed by its message, and is_wsl is then
  // false.
  EXPECT_EQ(json["os_version"], "Error uname failed: Bad address");
  EXPECT_EQ(json["is_wsl"], false);
  // An absent memory status or resident size gives 0, not null.
  EXPECT_EQ(json["total_memory"], 0);
  EXPECT_EQ(json["free_memory"], 0);
  EXPECT_EQ(json["process_memory"], 0);
  EXPECT_EQ(json["install_uuid"], "");
  EXPECT_EQ(json["hostname"], "");
  for (const char* flag : {"is_vm", "cpu_supports_fma", "cpu_supports_avx", "cpu_supports_avx2"}) {
    EXPECT_EQ(json[flag], nullptr) << flag;
  }
  EXPECT_EQ(json["hypervisor"], "None");
  EXPECT_EQ(json["binary_name"], nullptr);
  EXPECT_EQ(json["is_docker_running"], false);

  // Second run on the same kept: the parent is now unknown, the executable absent and the kernel
  // query succeeds; these sources are read on every run, so the changes show.
  machine.parents = {};
  machine.executable.reset();
  // A release of this form makes is_wsl true.
  machine.kernel = system_util::KernelRelease{"Linux", "5.15.90.1-microsoft-standard-WSL2"};
  got = collect(machine, kept);
  EXPECT_EQ(*got.find("parent_process_id"), nullptr);
  EXPECT_EQ(*got.find("binary_name"), "Unknown");
  EXPECT_EQ(*got.find("is_wsl"), true);
  // A path with no file name also gives "Unknown".
  machine.executable = "/";
  EXPECT_EQ(*collect(machine, kept).find("binary_name"), "Unknown");
}

TEST(BasicProperties, ExperimentTable) {
  struct Case {
    std::optional<std::vector<std::string>> rollouts;
    defaults::ExperimentSource source;
    bool variant;
    std::string rollouts_text;
    std::string variants;
  };
  const Case cases[] = {
      {std::nullopt, defaults::ExperimentSource::Hardcoded, false, "@@", "[]"},
      {std::vector<std::string>{}, defaults::ExperimentSource::Unknown, false, "@@", "[]"},
      {std::vector<std::string>{"a"}, defaults::ExperimentSource::APIErrorResponse, true, "@a@",
       R"(["v"])"},
      {std::vector<std::string>{"a", "b"}, defaults::ExperimentSource::API, true, "@a@b@",
       R"(["v"])"},
  };
  for (const auto& c : cases) {
    FakeMachine machine;
    // default_experiment supplies experiment "default" and variation "GA", checked at the end of
    // each case.
    machine.experiment = defaults::default_experiment();
    machine.experiment.rollouts = c.rollouts;
    machine.experiment.experiment_source = c.source;
    // A flag without a variant never appears in flags_variants; only "f" with variant "v" does.
    machine.experiment.flags["no-variant"] = defaults::Parameter{json::Value(false), std::nullopt};
    if (c.variant) machine.experiment.flags["f"] = defaults::Parameter{json::Value(1), "v"};
    BasicKept kept;
    const Json json = collect(machine, kept).to_json();
    // An absent and an empty rollout list both give "@@"; otherwise the names are joined by "@"
    // and wrapped in it.
    EXPECT_EQ(json["rollouts"], c.rollouts_text);
    EXPECT_EQ(json["flags_variants"].dump(), c.variants);
    // experiment_source is the name in kExperimentSourceNames at the source's enumerator index.
    EXPECT_EQ(json["experiment_source"],
              defaults::kExperimentSourceNames[static_cast<std::size_t>(c.source)]);
    EXPECT_EQ(json["experiment"], "default");
    EXPECT_EQ(json["experiment_variation"], "GA");
  }
}

TEST(BasicProperties, KeptValuesAreMeasuredOnceAndTheRestOnEveryRun) {
  FakeMachine machine;
  BasicKept kept;
  collect(machine, kept);
  // 2500 ms later, elapsed is {"secs":2,"nanos":500000000}: whole seconds and the remaining
  // nanoseconds.
  machine.now += 2500ms;
  // These three are kept, so the second run still reports variation B, hypervisor KVM and
  // is_docker_running true.
  machine.experiment.variation = "C";
  machine.cpu.hypervisor = system_util::HypervisorKind::HyperV;
  machine.docker = false;
  // Host name and resident size are read on every run, so these changes do show; 2000 bytes give
  // process_memory 2.
  machine.host = "renamed";
  machine.resident = 2000;
  const Json json = collect(machine, kept).to_json();
  EXPECT_EQ(json["elapsed"].dump(), R"({"secs":2,"nanos":500000000})");
  EXPECT_EQ(json["experiment_variation"], "B");
  EXPECT_EQ(json["hypervisor"], "KVM");
  EXPECT_EQ(json["is_docker_running"], true);
  EXPECT_EQ(json["hostname"], "renamed");
  EXPECT_EQ(json["process_memory"], 2);
  machine.expect_kept_values_measured_once();
}

TEST(BasicProperties, ConcurrentFirstRunsMeasureOnce) {
  FakeMachine machine;
  BasicKept kept;
  std::vector<std::thread> runs;
  // Eight threads run first collections on one BasicKept at once; each kept source must still be
  // called exactly once.
  for (int i = 0; i < 8; ++i) runs.emplace_back([&] { collect(machine, kept); });
  for (auto& t : runs) t.join();
  machine.expect_kept_values_measured_once();
}

TEST(BasicProperties, APresentNameKeepsItsPlace) {
  FakeMachine machine;
  BasicKept kept;
  PropertyMap properties;
  // Names already in the map keep their positions: "hostname" stays second and takes the measured
  // value, and the other twenty-nine are appended, 31 entries in all.
  properties.insert("client", "vscode");
  properties.insert("hostname", "stale");
  properties = collect(machine, kept, properties);
  auto it = properties.begin();
  EXPECT_EQ(it->first, "client");
  ++it;
  EXPECT_EQ(it->first, "hostname");
  EXPECT_EQ(it->second, "build-host");
  EXPECT_EQ(properties.size(), 31u);
}

TEST(BasicProperties, TheProcessOwnAnswersFromThisMachine) {
  PropertyMap properties;
  collect_global_properties(properties, PropertyMap());
  const Json json = properties.to_json();
  // Real sources: the identifiers must match what getpid and getppid report for this test process.
  EXPECT_EQ(json["process_id"], static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(json["parent_process_id"], static_cast<std::uint32_t>(getppid()));
  EXPECT_EQ(json["os"], "Linux");
  const auto release = system_util::kernel_release();
  ASSERT_TRUE(release);
  EXPECT_EQ(json["os_version"], "linux " + release->release);
  const std::string host = system_util::host_name().value_or("");
  EXPECT_EQ(json["hostname"], host);
  EXPECT_EQ(json["install_uuid"], install_uuid(system_util::hardware_addresses(), host));
  EXPECT_GT(json["total_memory"].get<std::uint64_t>(), 0u);
  EXPECT_GT(json["process_memory"].get<std::uint64_t>(), 0u);
  // binary_name is the running test executable's file name.
  EXPECT_EQ(json["binary_name"], "shared_analytics_test");
}

TEST(BasicProperties, TheFirstConsultationRegistersBasicAheadOfTheOtherObservers) {
  // A global property set before the first consultation must come ahead of Basic's block.
  analytics_event::set_global_property("client", "basic-test");
  // The first consultation in this process registers the built-in observers; Basic's thirty names
  // must then appear contiguous and in order.
  const auto collected = collect_event_properties("local-process-started", {});
  std::vector<std::string> names;
  for (const auto& [name, value] : collected.properties) names.push_back(name);
  ASSERT_GE(names.size(), 31u);
  // The global properties first, then "Basic"'s thirty.
  const auto at = std::find(names.begin(), names.end(), "client");
  ASSERT_NE(at, names.end());
  const auto basic_start = std::find(names.begin(), names.end(), "current_version");
  ASSERT_NE(basic_start, names.end());
  EXPECT_LT(at - names.begin(), basic_start - names.begin());
  EXPECT_TRUE(std::equal(kBasicPropertyNames.begin(), kBasicPropertyNames.end(), basic_start));
  // Registration happens once per process, so exactly one observer may be named Basic.
  const int basic = analytics_event::with_registry_read([](const auto& state) {
    int n = 0;
    for (const auto& observer : state.observers) n += observer->name() == kBasicObserverName;
    return n;
  });
  EXPECT_EQ(basic, 1);
  EXPECT_TRUE(collected.obfuscated.empty());
}

}  // namespace
}  // namespace analytics
