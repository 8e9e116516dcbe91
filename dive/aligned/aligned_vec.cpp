#include "dive/aligned/aligned_vec.h"

#include <cstdlib>
#include <string>

#include "base/panic/panic.h"
#include "base/platform/memory.h"

namespace aligned::detail {

std::size_t checked_bytes(std::uint64_t n, std::size_t size) {
  if (n > kMaxBytes / size) {
    panic_support::panic("called `Result::unwrap()` on an `Err` value: LayoutError");
  }
  return static_cast<std::size_t>(n * size);
}

namespace {

// Filling fresh memory costs a page fault per page; large blocks are mapped
// with their pages populated at once instead.
bool mapped(std::size_t total) {
  return total >= platform::kMappedBlockMin;
}

}  // namespace

void* allocate(std::size_t bytes, bool zeroed) {
  std::size_t total = bytes + kAlignment;
  void* raw = mapped(total) ? platform::allocate_zeroed_block(total)
              : zeroed      ? std::calloc(1, total)
                            : std::malloc(total);
  if (raw == nullptr) {
    // The data address is never derived from a refused request.
    panic_support::panic("memory allocation of " + std::to_string(total) + " bytes failed");
  }
  auto base = reinterpret_cast<std::uintptr_t>(raw);
  auto data = data_address(base);
  // The block's address sits in the 8 bytes just below the data; releasing
  // reads it back from there.
  std::memcpy(reinterpret_cast<void*>(data - sizeof(std::uintptr_t)), &base, sizeof(base));
  return reinterpret_cast<void*>(data);
}

void release(void* data, std::size_t bytes) {
  std::uintptr_t base;
  std::memcpy(&base, static_cast<char*>(data) - sizeof(base), sizeof(base));
  const std::size_t total = bytes + kAlignment;
  if (mapped(total)) {
    platform::release_zeroed_block(reinterpret_cast<void*>(base), total);
  } else {
    std::free(reinterpret_cast<void*>(base));
  }
}

void no_room_to_extend() {
  panic_support::panic("no room to extend");
}

void length_past_capacity() {
  panic_support::panic("aligned buffer length exceeds its capacity");
}

void zero_row_length() {
  panic_support::panic("chunk size must be non-zero");
}

}  // namespace aligned::detail
