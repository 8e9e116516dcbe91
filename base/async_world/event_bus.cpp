/*
 * Turns a std::type_info into a readable name, falling back to the raw name when demangling fails,
 * and holds the process-wide topic registry, created on first use and never destroyed.
 */
#include "base/async_world/event_bus.h"

#include <cxxabi.h>

#include <cstdlib>

namespace async_world {

std::string type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return type.name();
  std::string name(demangled);
  std::free(demangled);
  return name;
}

TopicRegistry& topic_registry() {
  static auto* registry = new TopicRegistry;
  return *registry;
}

}  // namespace async_world
