#pragma once
// Test helper: every allocation through operator new in this test program
// is counted on the thread that made it (allocation_count.cpp replaces the
// global operator new), so that a test can tell that code allocates nothing.

#include <cstddef>

namespace velk::test {

// How many times this thread has called operator new so far.
[[nodiscard]] std::size_t allocations_on_this_thread();

}  // namespace velk::test
