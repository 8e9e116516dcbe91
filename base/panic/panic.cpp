/*
 * Keeps one process-wide panic hook behind a mutex, plus a name for each thread. panic() gathers
 * the message, the source location and the thread name into a PanicInfo. raise() reports it
 * through the hook, or to stderr when there is none, and then throws it as a PanicException.
 * run_until_panic turns every other exception into a panic, so each failure passes through the
 * hook exactly once. start_named_thread names the thread and runs its body that way.
 */
#include "base/panic/panic.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <mutex>
#include <typeinfo>

#include "base/platform/thread_name.h"

namespace panic_support {
namespace {

// Allocated and never freed, so the mutex still exists during static destruction at exit.
std::mutex& hook_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

PanicHook& hook_slot() {
  static auto* hook = new PanicHook;
  return *hook;
}

thread_local std::string t_thread_name;

[[noreturn]] void raise(PanicInfo info) {
  // The hook is copied under the lock and called after the lock is released. A hook that panics or
  // calls set_panic_hook would otherwise lock the non-recursive mutex twice.
  PanicHook hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  if (hook) {
    try {
      hook(info);
    } catch (...) {
      // A hook that fails must not turn one panic into a terminate().
    }
  } else {
    std::fprintf(stderr, "thread '%s' panicked at %s:%u:%u:\n%s\n", info.thread_name.c_str(),
                 info.file.c_str(), info.line, info.column, info.message.c_str());
  }
  // Reached on both paths, so a panic always unwinds the thread after it has been reported.
  throw PanicException{std::move(info)};
}

PanicInfo make_info(std::string message, bool constant, const std::source_location& where) {
  PanicInfo info;
  info.message = std::move(message);
  info.constant_text = constant;
  info.file = where.file_name();
  info.line = where.line();
  info.column = where.column();
  info.thread_name = t_thread_name.empty() ? std::string("<unnamed>") : t_thread_name;
  return info;
}

}  // namespace

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(hook);
}

void panic(const char* constant_text, std::source_location where) {
  raise(make_info(constant_text, true, where));
}

void panic(std::string message, std::source_location where) {
  raise(make_info(std::move(message), false, where));
}

const std::string& current_thread_name() {
  return t_thread_name;
}

// The OS call reads name before it is moved into the thread-local; swapping the two lines would
// pass a moved-from string.
void set_thread_name(std::string name) {
  platform::set_os_thread_name(name);
  t_thread_name = std::move(name);
}

// Makes no OS call, so the process name shown in process lists stays the program's.
void set_main_thread_name(std::string name) {
  t_thread_name = std::move(name);
}

// The inner handlers rethrow a PanicException untouched and send any other exception through
// panic(), which reports it and throws a PanicException. The outer handler catches both paths. For
// example, std::runtime_error("boom") comes back with message "boom" and constant_text false.
std::optional<PanicInfo> run_until_panic(const std::function<void()>& body) {
  try {
    try {
      body();
      return std::nullopt;
    } catch (const PanicException&) {
      throw;
    } catch (const std::exception& e) {
      panic(std::string(e.what()));
    } catch (...) {
      // A literal selects the constant overload, so constant_text is true here.
      panic("unknown exception");
    }
  } catch (PanicException& e) {
    return std::move(e.info);
  }
}

bool run_catching_panics(const std::function<void()>& body) {
  return !run_until_panic(body).has_value();
}

std::string panic_line(const PanicInfo& info) {
  std::string message;
  for (const char c : info.message) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      message += "\\n";
    } else if (c == '\r') {
      message += "\\r";
    } else if (byte < 0x20 || byte == 0x7f) {
      message += fmt::format("\\u{{{:x}}}", byte);
    } else {
      message += c;
    }
  }
  return fmt::format("thread '{}' panicked at {}:{}:{}: {}", info.thread_name, info.file, info.line,
                     info.column, message);
}

std::thread start_named_thread(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)]() mutable {
    set_thread_name(std::move(name));
    // The result is dropped, since the hook has already reported any panic.
    run_catching_panics(body);
  });
}

}  // namespace panic_support
