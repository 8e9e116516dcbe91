#pragma once
// AlignedVec: the engine's numeric buffer. Its first element lies on a 128-byte
// boundary so that the kernels can use aligned 256-bit moves, and every row of
// 32 fp16 values stays 64-byte aligned. Capacity is fixed at creation; the
// length only grows, by appending within it. Nothing ever reallocates.
// Buffers of 1 MiB and more are mapped with their pages in memory from the
// start: cheap to fill (no page fault per page), dearer to create than heap
// memory, so they suit weights and buffers that live long.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace aligned {

// fp16 values are kept as raw IEEE 754 half-precision words.
using f16 = std::uint16_t;

inline constexpr std::size_t kAlignment = 128;
// The largest byte size that still leaves room for the 128-byte alignment.
inline constexpr std::uint64_t kMaxBytes = (std::uint64_t{1} << 63) - kAlignment;

namespace detail {

// Where the data of a block at `raw` begins: the next 128-byte boundary
// strictly after `raw` (128 bytes in when `raw` is itself aligned).
constexpr std::uintptr_t data_address(std::uintptr_t raw) {
  return (raw & ~std::uintptr_t{kAlignment - 1}) + kAlignment;
}

// Stops the thread with a layout error when n elements of `size` bytes exceed
// kMaxBytes; otherwise returns the byte size.
std::size_t checked_bytes(std::uint64_t n, std::size_t size);
// Requests a block of bytes + 128 (zero-filled when asked), records the
// block's address below the data and returns the data address. Stops on
// out-of-memory. Large blocks are mapped with their pages already in memory
// (always zero-filled); small ones come from the heap.
void* allocate(std::size_t bytes, bool zeroed);
// `bytes` as given to allocate.
void release(void* data, std::size_t bytes);
[[noreturn]] void no_room_to_extend();
[[noreturn]] void length_past_capacity();
[[noreturn]] void zero_row_length();

}  // namespace detail

template <typename T>
class AlignedVec {
  static_assert(std::is_trivially_copyable_v<T>);
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4);

 public:
  AlignedVec() : AlignedVec(make(0, true)) {}

  // n zero elements.
  static AlignedVec zeroed(std::uint64_t n) { return make(n, true); }

  // A copy of v's elements; v's storage is released.
  static AlignedVec from_vec(std::vector<T>&& v) {
    AlignedVec out = make(v.size(), false);
    if (!v.empty()) std::memcpy(out.ptr_, v.data(), v.size() * sizeof(T));
    std::vector<T>().swap(v);
    return out;
  }

  static AlignedVec from_slice(std::span<const T> s) {
    AlignedVec out = make(s.size(), false);
    if (!s.empty()) std::memcpy(out.ptr_, s.data(), s.size_bytes());
    return out;
  }

  // Room for n zero elements, none of them in use.
  static AlignedVec with_capacity(std::uint64_t n) {
    AlignedVec out = from_vec(std::vector<T>(n));
    out.len_ = 0;
    return out;
  }

  // One buffer per consecutive piece of `row` elements; the last may be shorter.
  static std::vector<AlignedVec> split_rows(std::span<const T> s, std::size_t row) {
    if (row == 0) detail::zero_row_length();
    std::vector<AlignedVec> rows;
    rows.reserve((s.size() + row - 1) / row);
    for (std::size_t at = 0; at < s.size(); at += row) {
      rows.push_back(from_slice(s.subspan(at, std::min(row, s.size() - at))));
    }
    return rows;
  }

  AlignedVec(AlignedVec&& other) noexcept
      : ptr_(std::exchange(other.ptr_, nullptr)),
        cap_(std::exchange(other.cap_, 0)),
        len_(std::exchange(other.len_, 0)) {}
  AlignedVec& operator=(AlignedVec&& other) noexcept {
    if (this != &other) {
      reset();
      ptr_ = std::exchange(other.ptr_, nullptr);
      cap_ = std::exchange(other.cap_, 0);
      len_ = std::exchange(other.len_, 0);
    }
    return *this;
  }
  AlignedVec(const AlignedVec&) = delete;
  AlignedVec& operator=(const AlignedVec&) = delete;
  ~AlignedVec() { reset(); }

  // A deep copy with the same capacity and length; elements past the length
  // are copied too.
  AlignedVec clone() const {
    AlignedVec out = make(cap_, false);
    if (cap_ != 0) std::memcpy(out.ptr_, ptr_, cap_ * sizeof(T));
    out.len_ = len_;
    return out;
  }

  // Appends s; stops the thread with "no room to extend" (changing nothing)
  // when it does not fit in the capacity.
  void extend_from_slice(std::span<const T> s) {
    if (s.size() > cap_ - len_) detail::no_room_to_extend();
    if (!s.empty()) std::memcpy(ptr_ + len_, s.data(), s.size_bytes());
    len_ += s.size();
  }

  // Keeps the first n elements (all of them when there are fewer); the
  // capacity stays, so later appends need no allocation.
  void truncate(std::uint64_t n) {
    if (n < len_) len_ = n;
  }

  std::span<const T> as_slice() const {
    if (len_ > cap_) detail::length_past_capacity();
    return {ptr_, len_};
  }
  std::span<T> as_mut_slice() {
    if (len_ > cap_) detail::length_past_capacity();
    return {ptr_, len_};
  }

  const T* data() const { return ptr_; }
  T* data() { return ptr_; }
  std::uint64_t len() const { return len_; }
  std::uint64_t cap() const { return cap_; }
  bool empty() const { return len_ == 0; }

 private:
  static AlignedVec make(std::uint64_t n, bool zeroed) {
    std::size_t bytes = detail::checked_bytes(n, sizeof(T));
    return AlignedVec(static_cast<T*>(detail::allocate(bytes, zeroed)), n, n);
  }
  AlignedVec(T* ptr, std::uint64_t cap, std::uint64_t len) : ptr_(ptr), cap_(cap), len_(len) {}
  void reset() {
    if (ptr_ != nullptr) {
      detail::release(ptr_, detail::checked_bytes(cap_, sizeof(T)));
      ptr_ = nullptr;
    }
  }

  T* ptr_;
  std::uint64_t cap_;
  std::uint64_t len_;
};

// Weights, biases and embedding tables are shared read-only between the tensor
// store and the layers; the reference count is atomic.
template <typename T>
using Shared = std::shared_ptr<const AlignedVec<T>>;

template <typename T>
Shared<T> share(AlignedVec<T>&& v) {
  return std::make_shared<const AlignedVec<T>>(std::move(v));
}

}  // namespace aligned
