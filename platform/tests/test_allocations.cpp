// The platform tests' own operator new (see test_allocations.h): the
// standard library's (malloc, the new-handler while malloc fails, then
// std::bad_alloc), but that it fails on demand and counts each call on its
// thread. The library's array and nothrow forms call this one; the aligned
// ones, which nothing here needs, stay the library's. delete frees what
// malloc gave.
#include "platform/tests/test_allocations.h"

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

namespace velk::platform {
namespace {

std::atomic<std::size_t> g_fail_from{std::numeric_limits<std::size_t>::max()};
thread_local std::size_t t_allocations = 0;

}  // namespace

FailingAllocations::FailingAllocations(std::size_t from_bytes)
    : was_(g_fail_from.exchange(from_bytes)) {}

FailingAllocations::~FailingAllocations() { g_fail_from.store(was_); }

}  // namespace velk::platform

namespace velk::test {

std::size_t allocations_on_this_thread() { return platform::t_allocations; }

}  // namespace velk::test

void* operator new(std::size_t size) {
  ++velk::platform::t_allocations;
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
