#pragma once
// The platform tests' own operator new (test_allocations.cpp replaces the
// global one in this test program), for tests of what code allocates:
// - a failed allocation on demand, for the tests of where one is caught.
//   While a FailingAllocations lives, operator new throws std::bad_alloc
//   for any single allocation of `from_bytes` or more. A limit on memory
//   (RLIMIT_AS) cannot say which allocation fails: the heap serves one from
//   room it already holds, and what it holds depends on the tests that ran
//   before in the same process. Every thread is affected, so use it in a
//   forked child or where no other thread allocates.
// - every call counted on the thread that made it, so that a test can tell
//   that code allocates nothing.

#include <cstddef>

namespace velk::platform {

class FailingAllocations {
 public:
  explicit FailingAllocations(std::size_t from_bytes);
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

 private:
  std::size_t was_;
};

}  // namespace velk::platform

namespace velk::test {

// How many times this thread has called operator new so far.
[[nodiscard]] std::size_t allocations_on_this_thread();

}  // namespace velk::test
