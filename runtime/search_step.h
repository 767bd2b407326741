#pragma once
// The engine's step over a piece of a file. One search of the engine over
// a huge text cannot always be cut, so a step over a long line runs on one
// of the step threads, and a stop need not wait for it. A step a stop left
// running goes on, holding its line, until it ends by itself: within a
// window of the line where the pattern's longest match is bounded, else at
// the line's end. So that such steps do not pile up, a new one waits for
// them (StepThreads).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/regex.h"
#include "runtime/search_reader.h"

namespace velk::runtime::grep {

// What a step costs while it runs: the text it holds, and whether it ends
// soon once its flag is set (the pattern's longest match is bounded: the
// engine looks at the flag between windows of a long line).
struct StepCost {
  std::size_t text = 0;
  bool ends_soon = false;
};

// The threads that the engine's steps over long lines run on, shared by
// every search. A thread waits a while for the next step before it ends,
// so a search of many long lines starts few of them.
//
// A step that a stop left running still holds its text and a core: one
// that ends soon for a window of its line, another to the line's end. A
// step starts only once every one of its kind that a stop left running has
// ended, and a step that does not end soon only once every step a stop
// left running has; it runs beside others of its kind only while the text
// of all of them stays within k_steps_text (one may always run). After any
// number of stops, what runs on is at most one search's steps that do not
// end soon, that much text or one step's, and for a window more, one
// search's steps that do.
class StepThreads {
 public:
  static constexpr std::size_t k_steps_text = std::size_t{64} << 20;

  static StepThreads& shared();

  // Waits, asking `stop`, until the step may start, and counts it as
  // running: false, and nothing counted, once `stop` says so.
  bool admit(const StepCost& step, const std::function<bool()>& stop);
  // Hands `job` to a waiting thread, or a new one: false, and `job` left
  // with the caller, where no thread can be started.
  [[nodiscard]] bool post(std::function<void()>& job);
  // The step's work is done, its answer about to be given: its thread
  // counts as free for the next step, which a search may post as soon as it
  // has the answer.
  void finishing();
  // A stop left the running step to end by itself.
  void left_running(const StepCost& step);
  // The step has ended: `stopped` when a stop had left it running.
  void ended(const StepCost& step, bool stopped);

 private:
  StepThreads() = default;
  [[nodiscard]] bool may_start(const StepCost& step) const;
  void serve();

  std::mutex mu_;
  std::condition_variable posted_;
  std::condition_variable room_;
  std::deque<std::function<void()>> jobs_;
  std::size_t waiting_ = 0;    // threads waiting for a job
  std::size_t finishing_ = 0;  // threads whose job has ended, not yet waiting
  // Of the steps that do not end soon:
  std::size_t running_ = 0;
  std::size_t running_text_ = 0;
  std::size_t left_running_ = 0;
  // Of those that do, the ones a stop left running:
  std::size_t left_ending_ = 0;
};

// Runs `work` on a step thread once StepThreads admits `step`, and waits
// for its answer, asking `stop` now and then. Once `stop` says so, it
// returns at once with none, and `work` ends by itself when it next asks
// the function it was given: for a step that cannot be cut, such as one
// search of the engine over a huge text. `work` must own everything it
// touches. What `work` throws (memory running out) is thrown here, or,
// where a stop left it running, dropped. Where no thread can be started
// (a limit on processes), `work` runs here, and asks `stop` itself.
template <typename Result>
std::optional<Result> run_cancellable(const StepCost& step,
                                      std::function<Result(const std::function<bool()>&)> work,
                                      const std::function<bool()>& stop) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result> result;
    std::exception_ptr error;
    bool done = false;
    std::atomic<bool> cancel{false};
    bool left = false;  // a stop left it running
  };
  auto shared = std::make_shared<Shared>();
  StepThreads& threads = StepThreads::shared();
  if (!threads.admit(step, stop)) return std::nullopt;
  // Memory running out before the step is posted, or a step run here: it
  // no longer runs once this ends.
  struct Admitted {
    StepThreads& threads;
    const StepCost& step;
    bool posted = false;
    ~Admitted() {
      if (!posted) threads.ended(step, false);
    }
  } admitted{threads, step};
  // Shared with the job, so that where no thread takes the job the work
  // runs here.
  auto work_ptr =
      std::make_shared<std::function<Result(const std::function<bool()>&)>>(std::move(work));
  std::function<void()> job = [shared, step, &threads, work_ptr] {
    bool left = false;
    {
      std::optional<Result> r;
      std::exception_ptr error;
      try {
        const std::function<bool()> cancelled = [&] {
          return shared->cancel.load(std::memory_order_relaxed);
        };
        r.emplace((*work_ptr)(cancelled));
      } catch (...) {
        error = std::current_exception();
      }
      *work_ptr = nullptr;  // what it holds goes before the step counts as ended
      threads.finishing();
      const std::lock_guard lock(shared->mu);
      left = shared->left;
      if (!left) {
        shared->result = std::move(r);
        shared->error = std::move(error);
        shared->done = true;
        shared->cv.notify_all();
      }
    }
    threads.ended(step, left);
  };
  if (!threads.post(job)) {
    job = nullptr;
    Result r = (*work_ptr)(stop);
    if (stop()) return std::nullopt;
    return r;
  }
  admitted.posted = true;
  std::unique_lock lock(shared->mu);
  while (!shared->cv.wait_for(lock, std::chrono::milliseconds(10),
                              [&] { return shared->done; })) {
    if (stop()) {
      shared->cancel.store(true);
      shared->left = true;
      threads.left_running(step);
      return std::nullopt;
    }
  }
  if (shared->error) std::rethrow_exception(shared->error);
  return std::move(shared->result);
}

// A piece longer than this holds a line longer than a piece. The engine's
// step over such a piece runs on a step thread (run_cancellable): one
// search of a huge line may not be cut, and a stop must not wait for it.
constexpr std::size_t k_long_piece = k_read_piece;

using Engine = std::shared_ptr<const platform::Regex>;

// `step` over `piece` (held by `buf`), asking `stop`; none once it says so.
template <typename Result>
std::optional<Result> engine_step(
    const Engine& regex, const SharedBuffer& buf, std::string_view piece,
    std::function<Result(const platform::Regex&, std::string_view, const std::function<bool()>&)>
        step,
    const std::function<bool()>& stop) {
  if (piece.size() <= k_long_piece) {
    Result r = step(*regex, piece, stop);
    if (stop()) return std::nullopt;
    return r;
  }
  return run_cancellable<Result>(
      {piece.size(), regex->stops_soon()},
      [regex, buf, piece, step = std::move(step)](const std::function<bool()>& cancelled) {
        return step(*regex, piece, cancelled);
      },
      stop);
}

}  // namespace velk::runtime::grep
