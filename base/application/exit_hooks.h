#pragma once
// Exit hooks: one-shot actions that run, in registration order, when the
// program ends through application::exit. Other ends of the process (main
// returning, a panic of the main thread) run no hook.

#include <functional>

namespace application {

using ExitHook = std::move_only_function<void()>;

// Appends a hook. Panics when an earlier hook panicked during an exit.
void register_exit_hook(ExitHook hook);

// Runs every hook once, in registration order, then ends the process with
// `code` after flushing standard output and standard error. While it runs, a
// registration or a second exit on another thread waits and never returns.
// A hook must not register a hook or call exit on its own thread.
// When a hook panics, the later hooks are dropped unrun, the list is marked
// broken (later calls panic) and the panic continues in the caller.
[[noreturn]] void exit(int code);

}  // namespace application
