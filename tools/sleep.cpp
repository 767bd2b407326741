// The Sleep tool: waits on the calling thread without holding a process.

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "platform/json_write.h"
#include "platform/process.h"
#include "tools/executors.h"

namespace velk::tools {
namespace {

struct SleepOutput {
  std::uint64_t duration_ms = 0;
  std::string message;

  static constexpr auto json_record() {
    namespace json = platform::json;
    return json::record("struct SleepOutput",
                        json::required("duration_ms", &SleepOutput::duration_ms),
                        json::required("message", &SleepOutput::message));
  }
};

// Short enough that Ctrl-C ends a long wait at once, long enough to cost
// nothing.
constexpr std::uint64_t k_slice_ms = 50;

}  // namespace

ToolResult run_sleep(std::uint64_t duration_ms) {
  // Slept in slices against the elapsed time: no duration overflows the
  // clock, and Ctrl-C (which stops the turn's other work too) ends the wait.
  using namespace std::chrono;
  const auto started = steady_clock::now();
  for (;;) {
    const auto elapsed = static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now() - started).count());
    if (elapsed >= duration_ms) break;
    if (platform::interrupt_requested()) {
      return std::unexpected("sleep " + std::string(platform::interruption_words()) + " after " +
                             std::to_string(elapsed) + "ms");
    }
    std::this_thread::sleep_for(milliseconds(std::min(duration_ms - elapsed, k_slice_ms)));
  }
  return platform::json::record_to_pretty_text(
      SleepOutput{duration_ms, "Slept for " + std::to_string(duration_ms) + "ms"});
}

}  // namespace velk::tools
