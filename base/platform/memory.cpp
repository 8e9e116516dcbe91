#include "base/platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace platform {
namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

constexpr std::uintptr_t round_up(std::uintptr_t n, std::size_t to) {
  return (n + to - 1) & ~std::uintptr_t{to - 1};
}

// Writes one byte per page: what populating does where the kernel cannot.
void touch_pages(char* start, std::size_t length) {
  for (std::size_t at = 0; at < length; at += kPage) {
    static_cast<volatile char*>(start)[at] = 0;
  }
}

}  // namespace

void* allocate_zeroed_block(std::size_t bytes) {
  if (bytes < kMappedBlockMin) {
    void* block = nullptr;
    if (::posix_memalign(&block, kBlockAlignment, bytes == 0 ? 1 : bytes) != 0) return nullptr;
    std::memset(block, 0, bytes);
    return block;
  }
  // Huge pages need a 2 MiB boundary: reserve that much more, keep the
  // aligned part and give back the rest. One fault per 2 MiB instead of one
  // per 4 KiB is most of the gain.
  const std::size_t length = round_up(bytes, kPage);
  if (length < bytes || length + kHugePage < length) return nullptr;
  const std::size_t reserve = length + kHugePage;
  void* raw = ::mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto first = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t start = round_up(first, kHugePage);
  if (start > first) ::munmap(raw, start - first);
  if (first + reserve > start + length) {
    ::munmap(reinterpret_cast<void*>(start + length), first + reserve - (start + length));
  }
  auto* block = reinterpret_cast<char*>(start);
  // Advice only: where huge pages are off, 4 KiB pages are populated.
  ::madvise(block, length, MADV_HUGEPAGE);
  if (::madvise(block, length, MADV_POPULATE_WRITE) != 0) {
    if (errno != EINVAL) {
      // The pages cannot be had; failing here beats failing on first use.
      ::munmap(block, length);
      return nullptr;
    }
    touch_pages(block, length);  // a kernel older than the populating advice
  }
  return block;
}

void release_zeroed_block(void* block, std::size_t bytes) {
  if (block == nullptr) return;
  if (bytes < kMappedBlockMin) {
    std::free(block);
  } else {
    ::munmap(block, round_up(bytes, kPage));
  }
}

void populate_pages(void* start, std::size_t bytes) {
  const auto first = reinterpret_cast<std::uintptr_t>(start);
  const std::uintptr_t begin = round_up(first, kPage);
  const std::uintptr_t end = (first + bytes) & ~std::uintptr_t{kPage - 1};
  if (bytes == 0 || first + bytes < first || end <= begin) return;
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

void return_free_heap_memory() {
  ::malloc_trim(0);
}

}  // namespace platform
