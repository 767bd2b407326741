#pragma once
// The engine's step over a piece of a file. One search of the engine over
// a huge text cannot be cut, so a step over a long line runs on a thread of
// its own, and a stop need not wait for it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/process.h"
#include "platform/regex.h"
#include "platform/scan_stats.h"
#include "runtime/search_reader.h"

namespace velk::runtime::grep {

// Runs `work` on a thread of its own and waits for its answer, asking
// `stop` now and then. Once `stop` says so, it returns at once with none,
// and the thread ends by itself when `work` next looks at the flag it was
// given: for a step that cannot be cut, such as one search of the engine
// over a huge text. `work` must own everything it touches.
template <typename Result>
std::optional<Result> run_cancellable(std::function<Result(const std::atomic<bool>&)> work,
                                      const std::function<bool()>& stop) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result> result;
    std::atomic<bool> cancel{false};
  };
  auto shared = std::make_shared<Shared>();
  ++platform::t_scan_stats.step_threads;
  std::thread([shared, work = std::move(work)] {
    platform::detach_thread_from_interrupts();
    Result r = work(shared->cancel);
    const std::lock_guard lock(shared->mu);
    shared->result = std::move(r);
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->mu);
  while (!shared->cv.wait_for(lock, std::chrono::milliseconds(10),
                              [&] { return shared->result.has_value(); })) {
    if (stop()) {
      shared->cancel.store(true);
      return std::nullopt;
    }
  }
  return std::move(shared->result);
}

// A piece longer than this holds a line longer than a piece. The engine's
// step over such a piece runs on a thread of its own (run_cancellable): one
// search of a huge line cannot be cut, and a stop must not wait for it.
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
      [regex, buf, piece, step = std::move(step)](const std::atomic<bool>& cancel) {
        const std::function<bool()> cancelled = [&] {
          return cancel.load(std::memory_order_relaxed);
        };
        return step(*regex, piece, cancelled);
      },
      stop);
}

}  // namespace velk::runtime::grep
