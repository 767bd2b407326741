// The global operator new of this test program: the library's own, malloc
// with the new handler's retries, that counts each call on its thread. The
// array and nothrow forms reach it through the library; the aligned ones,
// which nothing here needs counted, stay the library's.

#include "platform/tests/allocation_count.h"

#include <cstdlib>
#include <new>

namespace {

thread_local std::size_t t_allocations = 0;

}  // namespace

namespace velk::test {

std::size_t allocations_on_this_thread() { return t_allocations; }

}  // namespace velk::test

void* operator new(std::size_t size) {
  ++t_allocations;
  if (size == 0) size = 1;
  for (;;) {
    if (void* p = std::malloc(size)) return p;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void operator delete(void* p) noexcept { std::free(p); }

void operator delete(void* p, std::size_t /*size*/) noexcept { std::free(p); }
