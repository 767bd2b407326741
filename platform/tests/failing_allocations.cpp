// The platform tests' own operator new, which fails on demand (see
// failing_allocations.h); otherwise it is the standard library's: malloc,
// the new-handler while malloc fails, then std::bad_alloc. The library's
// array and nothrow forms call this one; delete frees what malloc gave.
#include "platform/tests/failing_allocations.h"

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

namespace velk::platform {
namespace {

std::atomic<std::size_t> g_fail_from{std::numeric_limits<std::size_t>::max()};

}  // namespace

FailingAllocations::FailingAllocations(std::size_t from_bytes)
    : was_(g_fail_from.exchange(from_bytes)) {}

FailingAllocations::~FailingAllocations() { g_fail_from.store(was_); }

}  // namespace velk::platform

void* operator new(std::size_t size) {
  if (size >= velk::platform::g_fail_from.load(std::memory_order_relaxed)) throw std::bad_alloc();
  for (;;) {
    if (void* got = std::malloc(size == 0 ? 1 : size)) return got;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
