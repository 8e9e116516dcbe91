#pragma once
// Broken invariants of the engine's own structures (shape or size mismatches,
// a batch the engine never builds) stop the running thread through a panic;
// the caller's thread reports it through the panic hook.

#include <fmt/format.h>

#include <source_location>
#include <string>

#include "base/panic/panic.h"

namespace cpu_model {

inline void check(bool condition, const char* text,
                  std::source_location where = std::source_location::current()) {
  if (!condition) [[unlikely]]
    panic_support::panic(text, where);
}

// An equality that must hold; the message shows both sides.
template <typename A, typename B>
void check_eq(const A& left, const B& right, const char* what,
              std::source_location where = std::source_location::current()) {
  if (!(left == right)) [[unlikely]] {
    panic_support::panic(fmt::format("assertion `left == right` failed: {}\n  left: {}\n right: {}",
                                     what, left, right),
                         where);
  }
}

}  // namespace cpu_model
