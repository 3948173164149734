#pragma once
// Included by one source of a test program only: it replaces the program's global allocator so
// a test can look at each heap block as its thread frees it, which is defined behaviour (the
// block still belongs to the program until free). Each block carries its size in a header in
// front of it. Sanitizer runtimes bring their own allocator, so there nothing is shown and
// CAN_INSPECT_FREES is false.

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <new>
#include <span>

#include "support/sanitizers.hpp"

namespace kovra::test {

inline constexpr bool CAN_INSPECT_FREES = !SANITIZER_RUNTIME;

using FreedBlockLook = std::function<void(std::span<const unsigned char>)>;

namespace detail {
inline thread_local const FreedBlockLook* freed_block_look = nullptr;
inline constexpr size_t ALLOC_HEADER_LEN = alignof(std::max_align_t);
}  // namespace detail

// InspectFrees shows `look` every block this thread frees while it lives, with its contents as
// they were at the moment of freeing; blocks that `look` itself frees are not shown.
class InspectFrees {
 public:
  explicit InspectFrees(FreedBlockLook look) : look_(std::move(look)) { detail::freed_block_look = &look_; }
  InspectFrees(const InspectFrees&) = delete;
  InspectFrees& operator=(const InspectFrees&) = delete;
  ~InspectFrees() { detail::freed_block_look = nullptr; }

 private:
  FreedBlockLook look_;
};

}  // namespace kovra::test

#ifndef KOVRA_TEST_SANITIZED
// Neither half is inlined: the compiler would otherwise pair a new expression with the free
// below and warn of a mismatch that is not there.
[[gnu::noinline]] void* operator new(std::size_t n) {
  auto* base = static_cast<unsigned char*>(std::malloc(n + kovra::test::detail::ALLOC_HEADER_LEN));
  if (base == nullptr) {
    throw std::bad_alloc();
  }
  *reinterpret_cast<std::size_t*>(base) = n;
  return base + kovra::test::detail::ALLOC_HEADER_LEN;
}

namespace kovra::test::detail {
[[gnu::noinline]] inline void free_block(void* p) noexcept {
  if (p == nullptr) {
    return;
  }
  auto* base = static_cast<unsigned char*>(p) - ALLOC_HEADER_LEN;
  if (const auto* look = freed_block_look) {
    freed_block_look = nullptr;
    (*look)(
        std::span<const unsigned char>(static_cast<const unsigned char*>(p), *reinterpret_cast<std::size_t*>(base)));
    freed_block_look = look;
  }
  std::free(base);
}
}  // namespace kovra::test::detail

void operator delete(void* p) noexcept { kovra::test::detail::free_block(p); }
void operator delete(void* p, std::size_t) noexcept { kovra::test::detail::free_block(p); }
#endif
