/*
 * Checks the progress lines that an internal prompt reporter sends to a line sink, the heartbeat
 * thread that repeats them, and the terminal spinner's frames. Each reporter is built with a sink
 * and a clock. Lines collects the sink's output from any thread, and FakeClock keeps time still,
 * so elapsed seconds are fixed. Expected strings trace how steps are counted, how each tool's
 * input becomes a detail, how long text is cut, and how escapes are dropped. The spinner tests
 * compare exact escape sequences and return values, both on a terminal and off one.
 */
#include "velk-cli/progress.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "velk-cli/spinner.h"

namespace velk::cli {
namespace {

using namespace std::chrono_literals;

// Collects lines from any thread; lets a test wait for a line to arrive.
class Lines {
 public:
  // The heartbeat thread can call the sink, so each line is appended under the mutex and wakes any
  // waiter.
  InternalPromptProgressReporter::LineSink sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      arrived_.notify_all();
    };
  }
  // Returns a copy, so callers read the lines without holding the lock.
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Blocks with no timeout until some line starts with prefix, so a line that never arrives hangs
  // the test.
  void wait_for(std::string_view prefix) {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] {
      for (const auto& line : lines_) {
        if (line.starts_with(prefix)) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> lines_;
};

// Time moves only when a test advances now. The clock lambda captures this, so the FakeClock must
// outlive its reporter.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  InternalPromptProgressReporter::Clock clock() {
    return [this] { return now; };
  }
};

TEST(ProgressReporter, StepLinesOfAnUltraplanRun) {
  Lines lines;
  FakeClock clock;
  InternalPromptProgressReporter reporter("Ultraplan", "add caching", lines.sink(), clock.clock());

  // The start line shows the step as pending and uses the task as its detail.
  report_internal_prompt_progress(reporter, ProgressKind::Started);
  // Each request counts as a step: the first is analyzing request, and the second is reviewing
  // findings.
  record_request_progress(reporter);
  record_request_progress(reporter);
  // Tool details come from the JSON input. When the input is not JSON or lacks the field, the
  // detail shows ? instead.
  record_tool_progress(reporter, "read_file", R"({"path": "src/main.rs"})");
  record_tool_progress(reporter, "read_file", "not json");
  // glob_search with no pattern shows `?` and defaults its path to ".".
  record_tool_progress(reporter, "glob_search", "{}");
  // An empty command gives a generic detail, and the command below is shown trimmed of its spaces.
  record_tool_progress(reporter, "bash", R"({"command":""})");
  record_tool_progress(reporter, "bash", R"({"command":"  cargo test  "})");
  record_tool_progress(reporter, "Grep", R"({"pattern":"fn","path":"src"})");
  record_tool_progress(reporter, "WebSearch", "{}");
  record_tool_progress(reporter, "web_search", R"({"query":"rust"})");
  record_tool_progress(reporter, "TodoWrite", R"({"todos":[]})");
  record_tool_progress(reporter, "Custom", "");
  // Whitespace-only text adds no line and no step. Later text adds no line either once drafting
  // has been reported, which is why the total is 13 steps. The first non-blank line becomes the
  // detail.
  record_text_progress(reporter, "  \n ");
  record_text_progress(reporter, "\n## Plan\r\nstep one");
  record_text_progress(reporter, "later text");
  // 2900 ms shows as 2s elapsed, so the seconds are truncated.
  clock.now += 2900ms;
  report_internal_prompt_progress(reporter, ProgressKind::Completed);
  // Every end report prints, even after Completed. A failure with no message reads unknown error.
  report_internal_prompt_progress(reporter, ProgressKind::Failed);
  report_internal_prompt_progress(reporter, ProgressKind::Failed, "api returned 500");

  const std::string s = " \u00B7 ";
  const std::vector<std::string> expected = {
      "\U0001F9ED Ultraplan status" + s + "planning started" + s + "current step pending" + s +
          "phase planning started" + s + "task: add caching",
      "\u2026 Ultraplan status" + s + "current step 1" + s + "phase analyzing request" + s + "task: add caching",
      "\u2026 Ultraplan status" + s + "current step 2" + s + "phase reviewing findings" + s + "task: add caching",
      "\u2026 Ultraplan status" + s + "current step 3" + s + "phase running read_file" + s + "reading src/main.rs",
      "\u2026 Ultraplan status" + s + "current step 4" + s + "phase running read_file" + s + "reading ?",
      "\u2026 Ultraplan status" + s + "current step 5" + s + "phase running glob_search" + s + "glob `?` in .",
      "\u2026 Ultraplan status" + s + "current step 6" + s + "phase running bash" + s + "running shell command",
      "\u2026 Ultraplan status" + s + "current step 7" + s + "phase running bash" + s + "command cargo test",
      "\u2026 Ultraplan status" + s + "current step 8" + s + "phase running Grep" + s + "grep `fn` in src",
      "\u2026 Ultraplan status" + s + "current step 9" + s + "phase running WebSearch" + s + "running web search",
      "\u2026 Ultraplan status" + s + "current step 10" + s + "phase running web_search" + s + "query rust",
      "\u2026 Ultraplan status" + s + "current step 11" + s + "phase running TodoWrite" + s +
          "TodoWrite: {\"todos\":[]}",
      "\u2026 Ultraplan status" + s + "current step 12" + s + "phase running Custom" + s + "running Custom",
      "\u2026 Ultraplan status" + s + "current step 13" + s + "phase drafting final plan" + s + "## Plan",
      "\u2714 Ultraplan status" + s + "completed" + s + "2s elapsed" + s + "13 steps total",
      "\u2718 Ultraplan status" + s + "failed" + s + "2s elapsed" + s + "unknown error",
      "\u2718 Ultraplan status" + s + "failed" + s + "2s elapsed" + s + "api returned 500",
  };
  EXPECT_EQ(lines.all(), expected);
}

TEST(ProgressReporter, LongDetailsAreCut) {
  ProgressSnapshot snapshot{"t", "p", std::string(), "L", 0, false};
  // A heartbeat line takes its elapsed seconds from the argument, here 7, and then shows the step
  // and phase.
  EXPECT_EQ(format_progress_line(ProgressKind::Heartbeat, snapshot, 7, std::nullopt),
            "\u2026 L heartbeat \u00B7 7s elapsed \u00B7 current step pending \u00B7 phase p");

  Lines lines;
  FakeClock clock;
  InternalPromptProgressReporter reporter("U", "t", lines.sink(), clock.clock());
  // Text keeps its first line cut to 119 characters plus an ellipsis (130 w's give 119). A bash
  // command is cut to 99 characters plus an ellipsis (150 c's give 99).
  record_text_progress(reporter, std::string(130, 'w') + "\nnext");
  record_tool_progress(reporter, "bash", R"({"command":")" + std::string(150, 'c') + "\"}");
  const auto all = lines.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].ends_with(" \u00B7 " + std::string(119, 'w') + "\u2026"));
  EXPECT_TRUE(all[1].ends_with(" \u00B7 command " + std::string(99, 'c') + "\u2026"));
  // Outside text cannot smuggle escapes into a progress line.
  record_tool_progress(reporter, "read_file", R"({"path":"a\u001b[2Jb"})");
  EXPECT_TRUE(lines.all().back().ends_with("reading a[2Jb"));
}

TEST(ProgressHeartbeat, BeatsUntilStoppedAndNeverAfter) {
  Lines lines;
  FakeClock clock;
  auto reporter =
      std::make_shared<InternalPromptProgressReporter>("Ultraplan", "task", lines.sink(), clock.clock());
  report_internal_prompt_progress(*reporter, ProgressKind::Started);
  // With a 1 ms interval it beats quickly. Every heartbeat shows 0s because the fake clock never
  // moves.
  auto heartbeat = start_progress_heartbeat(reporter, 1ms);
  lines.wait_for("\u2026 Ultraplan heartbeat");
  stop_progress_heartbeat(*heartbeat);
  stop_progress_heartbeat(*heartbeat);  // a second stop does nothing
  report_internal_prompt_progress(*reporter, ProgressKind::Completed);
  // Destroying the heartbeat after the stop joins its thread, so the use count checked below shows
  // that its copy of the reporter was released.
  heartbeat.reset();

  const auto all = lines.all();
  ASSERT_GE(all.size(), 3u);
  EXPECT_TRUE(all.front().starts_with("\U0001F9ED Ultraplan status"));
  for (std::size_t i = 1; i + 1 < all.size(); ++i) {
    EXPECT_TRUE(all[i].starts_with("\u2026 Ultraplan heartbeat \u00B7 0s elapsed \u00B7 current step pending"))
        << all[i];
  }
  EXPECT_TRUE(all.back().starts_with("\u2714 Ultraplan status \u00B7 completed"));
  // The heartbeat thread let go of its reporter.
  EXPECT_EQ(reporter.use_count(), 1);
}

TEST(ProgressHeartbeat, DestroyingAHeartbeatStopsIt) {
  Lines lines;
  FakeClock clock;
  auto reporter = std::make_shared<InternalPromptProgressReporter>("U", "t", lines.sink(), clock.clock());
  { auto heartbeat = start_progress_heartbeat(reporter); }
  EXPECT_TRUE(lines.all().empty());
  EXPECT_EQ(reporter.use_count(), 1);
}

TEST(Spinner, FramesAndEndLines) {
  const ColorTheme theme;
  Spinner spinner(true);
  std::ostringstream out;
  // A tick returns false when the write succeeds. It saves the cursor, moves to column 1, clears
  // the line, writes the colored frame and label, resets the color and restores the cursor.
  ASSERT_FALSE(spinner_tick(spinner, "\U0001F4AD Thinking...", theme, out));
  EXPECT_EQ(out.str(), "\x1b" "7\x1b[1G\x1b[2K\x1b[38;5;12m\u280B \U0001F4AD Thinking...\x1b[0m\x1b" "8");
  for (int i = 0; i < 9; ++i) (void)spinner_tick(spinner, "x", theme, out);
  out.str("");
  (void)spinner_tick(spinner, "x", theme, out);  // the eleventh tick
  EXPECT_NE(out.str().find("\u280B x"), std::string::npos);

  out.str("");
  // Finish ends the line with a newline and a green check, and it resets the frame index to 0.
  // Fail, below, uses a red cross.
  ASSERT_FALSE(spinner_finish(spinner, "\u2728 Done", theme, out));
  EXPECT_EQ(out.str(), "\x1b[1G\x1b[2K\x1b[38;5;10m\u2714 \u2728 Done\n\x1b[0m");
  EXPECT_EQ(spinner.frame_index, 0u);
  out.str("");
  ASSERT_FALSE(spinner_fail(spinner, "\u274C Request failed", theme, out));
  EXPECT_EQ(out.str(), "\x1b[1G\x1b[2K\x1b[38;5;9m\u2718 \u274C Request failed\n\x1b[0m");

  std::ostream closed(nullptr);
  // A stream with no buffer fails, and the tick reports that by returning true.
  EXPECT_TRUE(spinner_tick(spinner, "x", theme, closed));
}

TEST(Spinner, WritesNothingWhenNotOnATerminal) {
  const ColorTheme theme;
  Spinner spinner(false);
  std::ostringstream out;
  // Off a terminal, every call writes nothing and reports no failure.
  EXPECT_FALSE(spinner_tick(spinner, "x", theme, out));
  EXPECT_FALSE(spinner_finish(spinner, "done", theme, out));
  EXPECT_FALSE(spinner_fail(spinner, "failed", theme, out));
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace velk::cli
