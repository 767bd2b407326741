#pragma once
// Progress lines of a long internal prompt: a started line, one line per
// step (each model request, each tool call, the first text the model
// writes), a heartbeat line from a thread of its own while nothing else
// happens, and a completed or failed line.
//
// A reporter is shared (std::shared_ptr) by the command that made it, the
// model client that records the steps and the heartbeat thread. Its state
// and its output each have a lock; the state lock is always released before
// the output lock is taken, so the two are never held together.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace velk::cli {

enum class ProgressKind : std::uint8_t { Started, Step, Heartbeat, Completed, Failed };

struct ProgressState {
  std::string task;
  std::string phase;
  std::optional<std::string> detail;
  std::string label;
  std::uint64_t step_count = 0;
  bool saw_text = false;

  friend bool operator==(const ProgressState&, const ProgressState&) = default;
};

// A copy of the state taken under its lock.
using ProgressSnapshot = ProgressState;

class InternalPromptProgressReporter {
 public:
  // Receives one whole line (no line feed) at a time, under the output lock.
  using LineSink = std::function<void(std::string_view line)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Lines go to standard output; elapsed time is read from the steady clock.
  InternalPromptProgressReporter(std::string label, std::string task);
  InternalPromptProgressReporter(std::string label, std::string task, LineSink sink, Clock clock);

  [[nodiscard]] ProgressSnapshot snapshot() const;
  // Whole seconds since the reporter was made.
  [[nodiscard]] std::uint64_t elapsed_seconds() const;

  // Writes one line, its control characters removed, as one uninterrupted
  // write; write errors are dropped.
  void emit_line(std::string_view text) const;

  // Changes the state under its lock and returns a snapshot of the result.
  template <class F>
  ProgressSnapshot update(F&& change) {
    std::lock_guard lock(state_mutex_);
    change(state_);
    return state_;
  }

 private:
  LineSink sink_;
  Clock clock_;
  std::chrono::steady_clock::time_point started_at_;
  mutable std::mutex state_mutex_;
  ProgressState state_;
  mutable std::mutex output_mutex_;
};

// phase "planning started", detail "task: {task}", no steps yet.
[[nodiscard]] std::shared_ptr<InternalPromptProgressReporter> new_progress_reporter(std::string label,
                                                                                   std::string task);

[[nodiscard]] std::string format_progress_line(ProgressKind kind, const ProgressSnapshot& snapshot,
                                               std::uint64_t elapsed_seconds,
                                               std::optional<std::string_view> error);

// Started, Completed and Failed lines (error: Failed's text, "unknown error"
// when none).
void report_internal_prompt_progress(const InternalPromptProgressReporter& reporter, ProgressKind kind,
                                     std::optional<std::string_view> error = std::nullopt);
void emit_progress_heartbeat(const InternalPromptProgressReporter& reporter);

// The model-request step.
void record_request_progress(InternalPromptProgressReporter& reporter);
// The text step: only the reporter's first non-blank text makes a line.
void record_text_progress(InternalPromptProgressReporter& reporter, std::string_view text);
// The tool step of a completed tool call.
void record_tool_progress(InternalPromptProgressReporter& reporter, std::string_view tool_name,
                          std::string_view input);

inline constexpr std::chrono::milliseconds k_heartbeat_interval{3000};

// A running heartbeat: a line every interval until stopped. Stopping (or
// destroying) wakes the thread through its condition variable and joins it,
// so no heartbeat line follows the stop; stopping twice does nothing more.
class ProgressHeartbeat {
 public:
  ProgressHeartbeat(std::shared_ptr<InternalPromptProgressReporter> reporter, std::chrono::milliseconds interval);
  ProgressHeartbeat(const ProgressHeartbeat&) = delete;
  ProgressHeartbeat& operator=(const ProgressHeartbeat&) = delete;
  ProgressHeartbeat(ProgressHeartbeat&&) = delete;
  ProgressHeartbeat& operator=(ProgressHeartbeat&&) = delete;
  ~ProgressHeartbeat();

  void stop();

 private:
  struct Signal {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
  };

  std::shared_ptr<Signal> signal_;
  std::thread thread_;
};

[[nodiscard]] std::unique_ptr<ProgressHeartbeat> start_progress_heartbeat(
    std::shared_ptr<InternalPromptProgressReporter> reporter, std::chrono::milliseconds interval = k_heartbeat_interval);
void stop_progress_heartbeat(ProgressHeartbeat& heartbeat);

}  // namespace velk::cli
