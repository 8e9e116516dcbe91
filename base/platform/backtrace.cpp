/*
 * Captures return addresses with backtrace() and names them with backtrace_symbols. Each symbol
 * line is then reduced by symbol_of to a demangled name, the raw mangled name, or the module and
 * offset. Frame 0 is capture_backtrace itself, which is why the loop starts one past skip.
 */
#include "base/platform/backtrace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace platform {
namespace {

// "module(mangled+0x1f) [0xaddr]": the mangled name demangled, or the line as given.
std::string symbol_of(const char* line) {
  std::string text(line);
  auto open = text.find('(');
  // The search starts after '(', so a '+' in the module path before it is not taken.
  auto plus = text.find('+', open == std::string::npos ? 0 : open);
  // A line with an empty name, such as "mod(+0x1f) [0xaddr]", falls through and is trimmed to
  // "mod(+0x1f)".
  if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
    std::string mangled = text.substr(open + 1, plus - open - 1);
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
    if (status == 0 && demangled) return demangled.get();
    // A name that __cxa_demangle rejects, such as a plain C symbol, is kept as it is.
    return mangled;
  }
  auto bracket = text.find(" [");
  return bracket == std::string::npos ? text : text.substr(0, bracket);
}

}  // namespace

std::vector<StackFrame> capture_backtrace(std::size_t skip) {
  constexpr int kMaxFrames = 128;
  void* addresses[kMaxFrames];
  int count = ::backtrace(addresses, kMaxFrames);
  // backtrace_symbols returns one malloc'd block that is freed as a whole; when it is null, frames
  // keep only their addresses.
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(addresses, count), std::free);
  std::vector<StackFrame> frames;
  // With skip = 1, the first frame kept is index 2.
  for (int i = static_cast<int>(skip) + 1; i < count; ++i) {
    StackFrame frame;
    frame.address = reinterpret_cast<std::uintptr_t>(addresses[i]);
    if (symbols) frame.symbol = symbol_of(symbols.get()[i]);
    frames.push_back(std::move(frame));
  }
  return frames;
}

}  // namespace platform
