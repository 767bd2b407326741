#pragma once
// A failed allocation on demand, for the tests of where one is caught.
// While a FailingAllocations lives, operator new in the platform tests
// throws std::bad_alloc for any single allocation of `from_bytes` or more.
// A limit on memory (RLIMIT_AS) cannot say which allocation fails: the heap
// serves one from room it already holds, and what it holds depends on the
// tests that ran before in the same process. Every thread is affected, so
// use it in a forked child or where no other thread allocates.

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
