#pragma once
// The work this thread's searches did, for tests and benchmarks that check
// a search does no more than it needs: the bytes handed to the
// regular-expression engine, the bytes whose line feeds were counted, the
// literals compared where a literal finder stopped to look, the times a
// growable buffer was mapped or grown, and the threads started for the
// engine's steps over long lines. An add per call, never per byte.

#include <cstdint>

namespace velk::platform {

struct ScanStats {
  std::uint64_t engine_bytes = 0;
  std::uint64_t newline_bytes = 0;
  std::uint64_t literal_tries = 0;
  std::uint64_t buffer_growths = 0;
  std::uint64_t step_threads = 0;
};

inline thread_local ScanStats t_scan_stats;

}  // namespace velk::platform
