/*
 * Turns a reporter's shared state into one-line progress reports. Each record_* function changes
 * the state through update, which returns a snapshot once the state lock is released. The snapshot
 * goes to format_progress_line, and emit_line writes the result to the sink under the output lock.
 * ProgressHeartbeat runs a thread of its own that emits a heartbeat line each interval until stop
 * sets the shared flag and joins it. The default sink writes to standard output, and the default
 * clock reads the steady clock.
 */
#include "velk-cli/progress.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>
#include <system_error>
#include <vector>

#include "platform/crash.h"
#include "platform/json.h"
#include "platform/utf8.h"
#include "velk-cli/terminal_text.h"
#include "velk-cli/tool_display.h"

namespace velk::cli {

namespace {

// Lengths passed to truncate_for_display: 120 for the first line of model text, 100 for a shell
// command or a search query.
constexpr std::size_t k_snippet_limit = 120;
constexpr std::size_t k_detail_limit = 100;

// The line feed is added first so the line goes out in one insertion. clear() resets the stream's
// error flags after a failed write, so the error is dropped and later lines are still tried.
void write_to_stdout(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::cout << text;
  std::cout.flush();
  std::cout.clear();
}

// Parts are joined with " · ". For example, step_count 0, phase "planning started" and detail
// "task: fix" give "current step pending · phase planning started · task: fix". A missing or empty
// detail adds no part.
std::string summary_of(const ProgressSnapshot& snapshot) {
  std::vector<std::string> parts;
  parts.push_back(snapshot.step_count == 0 ? std::string("current step pending")
                                           : "current step " + std::to_string(snapshot.step_count));
  parts.push_back("phase " + snapshot.phase);
  if (snapshot.detail && !snapshot.detail->empty()) parts.push_back(*snapshot.detail);
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += " \u00B7 ";
    joined += parts[i];
  }
  return joined;
}

void emit(const InternalPromptProgressReporter& reporter, ProgressKind kind, const ProgressSnapshot& snapshot,
          std::optional<std::string_view> error = std::nullopt) {
  reporter.emit_line(format_progress_line(kind, snapshot, reporter.elapsed_seconds(), error));
}

// Text up to its first line feed, with a carriage return before it dropped, so "a\r\nb" gives "a".
// Text with no line feed comes back whole.
std::string_view first_line(std::string_view text) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return text;
  std::string_view line = text.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Gives null for a value that is not an object, or for a key it lacks, instead of throwing.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// A missing key and a non-string value both give nothing, so a numeric "command" counts as no
// command.
std::optional<std::string> string_field(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* found = member(value, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Input that is not valid JSON becomes a JSON string, so every member lookup below finds nothing.
// Each tool is matched under both of its spellings. For example, Grep with {"pattern":"foo"} gives
// "grep `foo` in .". Other tools use summarize_tool_input, or "running {name}" when that is empty.
std::string tool_detail(std::string_view name, std::string_view input) {
  auto parsed = platform::json::parse_value(input);
  const nlohmann::json value = parsed ? std::move(*parsed) : nlohmann::json(std::string(input));
  if (name == "bash" || name == "Bash") {
    auto command = string_field(value, "command");
    if (!command || command->empty()) return "running shell command";
    return "command " + truncate_for_display(platform::trim(*command), k_detail_limit);
  }
  if (name == "Read" || name == "read_file") return "reading " + tool_input_path(value);
  if (name == "Edit" || name == "edit_file") return "editing " + tool_input_path(value);
  if (name == "Write" || name == "write_file") return "writing " + tool_input_path(value);
  if (name == "Glob" || name == "glob_search" || name == "Grep" || name == "grep_search") {
    const std::string_view verb = name == "Glob" || name == "glob_search" ? "glob" : "grep";
    return std::string(verb) + " `" + string_field(value, "pattern").value_or("?") + "` in " +
           string_field(value, "path").value_or(".");
  }
  if (name == "WebSearch" || name == "web_search") {
    auto query = string_field(value, "query");
    if (!query) return "running web search";
    return "query " + truncate_for_display(*query, k_detail_limit);
  }
  const std::string summary = summarize_tool_input(input);
  if (!summary.empty()) return std::string(name) + ": " + summary;
  return "running " + std::string(name);
}

}  // namespace

InternalPromptProgressReporter::InternalPromptProgressReporter(std::string label, std::string task)
    : InternalPromptProgressReporter(std::move(label), std::move(task), write_to_stdout,
                                     [] { return std::chrono::steady_clock::now(); }) {}

// started_at_ calls clock_, which is declared and so initialised before it. The detail is built
// from task before task is moved into the state.
InternalPromptProgressReporter::InternalPromptProgressReporter(std::string label, std::string task, LineSink sink,
                                                               Clock clock)
    : sink_(std::move(sink)), clock_(std::move(clock)), started_at_(clock_()) {
  state_.detail = "task: " + task;
  state_.task = std::move(task);
  state_.phase = "planning started";
  state_.label = std::move(label);
}

ProgressSnapshot InternalPromptProgressReporter::snapshot() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

// An injected clock that reads earlier than the start gives 0 instead of a negative count. Whole
// seconds are truncated, so 2999 ms gives 2.
std::uint64_t InternalPromptProgressReporter::elapsed_seconds() const {
  const auto elapsed = clock_() - started_at_;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

// Control characters are removed before the lock is taken, so the lock covers only the sink call.
void InternalPromptProgressReporter::emit_line(std::string_view text) const {
  const std::string cleaned = strip_control_chars(text);
  std::lock_guard lock(output_mutex_);
  sink_(cleaned);
}

std::shared_ptr<InternalPromptProgressReporter> new_progress_reporter(std::string label, std::string task) {
  return std::make_shared<InternalPromptProgressReporter>(std::move(label), std::move(task));
}

// Only Heartbeat, Completed and Failed lines show the elapsed time. Started and Step lines carry
// the state summary instead.
std::string format_progress_line(ProgressKind kind, const ProgressSnapshot& snapshot, std::uint64_t elapsed_seconds,
                                 std::optional<std::string_view> error) {
  const std::string elapsed = std::to_string(elapsed_seconds) + "s elapsed";
  switch (kind) {
    case ProgressKind::Started:
      return "\U0001F9ED " + snapshot.label + " status \u00B7 planning started \u00B7 " + summary_of(snapshot);
    case ProgressKind::Step:
      return "\u2026 " + snapshot.label + " status \u00B7 " + summary_of(snapshot);
    case ProgressKind::Heartbeat:
      return "\u2026 " + snapshot.label + " heartbeat \u00B7 " + elapsed + " \u00B7 " + summary_of(snapshot);
    case ProgressKind::Completed:
      return "\u2714 " + snapshot.label + " status \u00B7 completed \u00B7 " + elapsed + " \u00B7 " +
             std::to_string(snapshot.step_count) + " steps total";
    case ProgressKind::Failed:
      return "\u2718 " + snapshot.label + " status \u00B7 failed \u00B7 " + elapsed + " \u00B7 " +
             std::string(error.value_or("unknown error"));
  }
  // Reached only for a value outside the enumerators; it yields an empty line.
  return {};
}

void report_internal_prompt_progress(const InternalPromptProgressReporter& reporter, ProgressKind kind,
                                     std::optional<std::string_view> error) {
  emit(reporter, kind, reporter.snapshot(), error);
}

void emit_progress_heartbeat(const InternalPromptProgressReporter& reporter) {
  report_internal_prompt_progress(reporter, ProgressKind::Heartbeat);
}

// The post-increment gives the old count, so the first request (0 to 1) reads "analyzing request"
// and later ones read "reviewing findings". The detail returns to the task, replacing the detail
// of the tool or text step before it.
void record_request_progress(InternalPromptProgressReporter& reporter) {
  const ProgressSnapshot snapshot = reporter.update([](ProgressState& state) {
    const std::uint64_t before = state.step_count++;
    state.phase = before == 0 ? "analyzing request" : "reviewing findings";
    state.detail = "task: " + state.task;
  });
  emit(reporter, ProgressKind::Step, snapshot);
}

// Blank text returns before the state is touched, so it neither counts as a step nor sets
// saw_text. Only the call that flips saw_text under the lock sets first. Concurrent callers
// therefore emit at most one text line.
void record_text_progress(InternalPromptProgressReporter& reporter, std::string_view text) {
  const std::string_view trimmed = platform::trim(text);
  if (trimmed.empty()) return;
  const std::string snippet = truncate_for_display(first_line(trimmed), k_snippet_limit);
  bool first = false;
  const ProgressSnapshot snapshot = reporter.update([&](ProgressState& state) {
    if (state.saw_text) return;
    first = true;
    state.saw_text = true;
    ++state.step_count;
    state.phase = "drafting final plan";
    state.detail = snippet.empty() ? std::nullopt : std::optional<std::string>(snippet);
  });
  if (first) emit(reporter, ProgressKind::Step, snapshot);
}

// The tool input is parsed before the lock is taken, so only the move into the state runs under
// the state lock.
void record_tool_progress(InternalPromptProgressReporter& reporter, std::string_view tool_name,
                          std::string_view input) {
  std::string detail = tool_detail(tool_name, input);
  const ProgressSnapshot snapshot = reporter.update([&](ProgressState& state) {
    ++state.step_count;
    state.phase = "running " + std::string(tool_name);
    state.detail = std::move(detail);
  });
  emit(reporter, ProgressKind::Step, snapshot);
}

ProgressHeartbeat::ProgressHeartbeat(std::shared_ptr<InternalPromptProgressReporter> reporter,
                                     std::chrono::milliseconds interval)
    : signal_(std::make_shared<Signal>()) {
  try {
    // The thread holds its own copies of signal_ and the reporter, so both live as long as it
    // runs. wait_for returns true once stop is set, including when it was set before the wait
    // began, and false on a timeout. The lock is released while the heartbeat line is written, so
    // stop() is not held up by output.
    thread_ = std::thread([signal = signal_, reporter = std::move(reporter), interval] {
      const platform::ThreadCrashStack crash_stack;
      std::unique_lock lock(signal->mutex);
      while (!signal->wake.wait_for(lock, interval, [&] { return signal->stop; })) {
        lock.unlock();
        emit_progress_heartbeat(*reporter);
        lock.lock();
      }
    });
  } catch (const std::system_error&) {
    // Where no thread can start (a limit on processes) the work goes on
    // without its heartbeat lines.
  } catch (const std::bad_alloc&) {
  }
}

ProgressHeartbeat::~ProgressHeartbeat() { stop(); }

// The flag is set under the mutex before the notify, so the thread cannot miss the wake-up between
// checking the predicate and sleeping. The join waits for a heartbeat line already being written.
// A second call finds the thread unjoinable and only sets the flag again.
void ProgressHeartbeat::stop() {
  {
    std::lock_guard lock(signal_->mutex);
    signal_->stop = true;
  }
  signal_->wake.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<ProgressHeartbeat> start_progress_heartbeat(std::shared_ptr<InternalPromptProgressReporter> reporter,
                                                            std::chrono::milliseconds interval) {
  return std::make_unique<ProgressHeartbeat>(std::move(reporter), interval);
}

void stop_progress_heartbeat(ProgressHeartbeat& heartbeat) { heartbeat.stop(); }

}  // namespace velk::cli
