#pragma once
// For crash tests: a call that ends in a stack overflow.

namespace velk::test {

inline volatile bool g_go_deeper = true;

// Recurses until the stack runs out.
inline int run_out_of_stack(volatile char* caller) {
  volatile char frame[512];
  frame[0] = caller == nullptr ? 0 : caller[0];
  if (g_go_deeper) return run_out_of_stack(frame) + frame[1];
  return frame[0];
}

}  // namespace velk::test
