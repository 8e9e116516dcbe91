#pragma once
// A small metrics registry: named integer gauges with a help text. The
// process-wide default registry refuses a second gauge of the same name.

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace cpu_model::metrics {

class IntGauge {
 public:
  IntGauge(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}

  void set(std::int64_t value) { value_.store(value, std::memory_order_relaxed); }
  std::int64_t get() const { return value_.load(std::memory_order_relaxed); }
  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }

 private:
  std::string name_;
  std::string help_;
  std::atomic<std::int64_t> value_{0};
};

struct RegistryError {
  enum class Kind { DuplicateName };
  Kind kind = Kind::DuplicateName;
  std::string name;

  // DuplicateName("cpu_queue_size")
  std::string debug() const;
};

class Registry {
 public:
  std::expected<void, RegistryError> register_gauge(std::shared_ptr<IntGauge> gauge);
  // The registered gauge of that name, or null.
  std::shared_ptr<IntGauge> find(std::string_view name) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<IntGauge>, std::less<>> gauges_;
};

// The process-wide registry, created on first use and never destroyed.
Registry& default_registry();

}  // namespace cpu_model::metrics
