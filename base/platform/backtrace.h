#pragma once
// The current thread's call stack, for panic reports.

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct StackFrame {
  std::uintptr_t address = 0;
  // The demangled function name when the symbol is known, else the module
  // and offset as the loader reports them; empty when nothing is known.
  std::string symbol;
};

// The frames of the calling thread, innermost first, without this function's
// own frame and the `skip` frames above it.
std::vector<StackFrame> capture_backtrace(std::size_t skip = 0);

}  // namespace platform
