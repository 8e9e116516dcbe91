#include "base/application/exit_hooks.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <vector>

#include "base/panic/panic.h"

namespace application {
namespace {

struct HookList {
  std::mutex mutex;
  // Set when a hook failed during an exit; the list is unusable from then on.
  bool poisoned = false;
  std::vector<ExitHook> hooks;
};

// Never destroyed: an exit may run while static destructors would.
HookList& hook_list() {
  static auto* list = new HookList;
  return *list;
}

}  // namespace

void register_exit_hook(ExitHook hook) {
  auto& list = hook_list();
  std::unique_lock lock(list.mutex);
  if (list.poisoned) {
    lock.unlock();
    panic_support::panic("exit hook list is unusable after a failed exit hook");
  }
  list.hooks.push_back(std::move(hook));
}

void exit(int code) {
  auto& list = hook_list();
  // Taken for good: the process ends while this thread holds it.
  list.mutex.lock();
  if (list.poisoned) {
    list.mutex.unlock();
    panic_support::panic("exit hook list is unusable after a failed exit hook");
  }
  std::vector<ExitHook> hooks = std::move(list.hooks);
  list.hooks.clear();
  try {
    for (auto& slot : hooks) {
      ExitHook hook = std::move(slot);
      hook();
    }
  } catch (...) {
    hooks.clear();
    list.poisoned = true;
    list.mutex.unlock();
    throw;
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // No static destructors: other threads may still be running.
  std::_Exit(code);
}

}  // namespace application
