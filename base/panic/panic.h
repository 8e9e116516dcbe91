#pragma once
// A panic ends the current thread after reporting a broken invariant or an
// unrecoverable failure through the process's panic hook. It is carried as a
// C++ exception so that destructors run; thread entry points made with
// start_named_thread catch it, so that one thread's panic never ends another.

#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <thread>

namespace panic_support {

struct PanicInfo {
  std::string message;
  // True when the text was a constant (a literal), false when it was built.
  bool constant_text = false;
  std::string file;
  unsigned line = 0;
  unsigned column = 0;
  // The full name of the panicking thread, "<unnamed>" when it has none.
  std::string thread_name;
};

// Thrown by panic(); caught only by thread entry wrappers and main().
struct PanicException {
  PanicInfo info;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Replaces the hook; with none installed, a panic prints its message to stderr.
void set_panic_hook(PanicHook hook);

[[noreturn]] void panic(const char* constant_text,
                        std::source_location where = std::source_location::current());
[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

// The name given to this thread by start_named_thread or set_thread_name.
const std::string& current_thread_name();
// Names this thread: the full name for logs and panics, its first 15 bytes for the OS.
void set_thread_name(std::string name);
// Names the process's main thread for logs and panics only: the OS name of the
// main thread is the process's name (process lists, pgrep), which stays the
// program's.
void set_main_thread_name(std::string name);

// Starts a thread with a name. A panic inside `body` ends only this thread;
// any other escaping exception is turned into a panic first.
std::thread start_named_thread(std::string name, std::function<void()> body);

// Runs `body`, turning a foreign exception into a panic; returns false when it panicked.
bool run_catching_panics(const std::function<void()>& body);
// The same; gives the panic that ended `body`, none when it returned.
std::optional<PanicInfo> run_until_panic(const std::function<void()>& body);

// A panic on one line, its message's line ends and controls escaped:
// thread 'main' panicked at dir/file.cpp:12:3: message
std::string panic_line(const PanicInfo& info);

}  // namespace panic_support
