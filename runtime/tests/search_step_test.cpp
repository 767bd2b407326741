// The step threads: a step that cannot be cut and that a stop left running
// holds back the next such one until it ends, such steps over much text do
// not run beside each other, and memory running out in a step reaches the
// search that waits for it.

#include "runtime/search_step.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <optional>
#include <thread>

namespace velk::runtime::grep {
namespace {

constexpr std::size_t k_mib = std::size_t{1} << 20;

// A step that cannot be cut: it ends once `release` is set, whatever its
// flag says.
std::function<int(const std::atomic<bool>&)> stuck(std::atomic<bool>& started,
                                                   std::atomic<bool>& release, int answer) {
  return [&started, &release, answer](const std::atomic<bool>&) {
    started = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return answer;
  };
}

TEST(StepThreadsTest, AStepLeftRunningHoldsBackTheNextUntilItEnds) {
  for (const bool ends_soon : {false, true}) {
    SCOPED_TRACE(ends_soon ? "ends soon" : "cannot be cut");
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    int asked = 0;
    EXPECT_EQ(run_cancellable<int>({k_mib, ends_soon}, stuck(started, release, 1),
                                   [&] { return ++asked > 3; }),
              std::nullopt);

    // The next one of its kind waits, and gives up when its own stop says
    // so: its work never began.
    std::atomic<bool> ran{false};
    const std::function<int(const std::atomic<bool>&)> quick = [&](const std::atomic<bool>&) {
      ran = true;
      return 2;
    };
    asked = 0;
    EXPECT_EQ(run_cancellable<int>({k_mib, ends_soon}, quick, [&] { return ++asked > 20; }),
              std::nullopt);
    EXPECT_FALSE(ran);
    if (!ends_soon) {
      // One that ends soon once asked (its longest match bounded) does not
      // wait for one that cannot be cut.
      EXPECT_EQ(run_cancellable<int>({k_mib, true}, quick, [] { return false; }), 2);
      EXPECT_TRUE(ran);
      ran = false;
    }

    release = true;
    EXPECT_EQ(run_cancellable<int>({k_mib, ends_soon}, quick, [] { return false; }), 2);
    EXPECT_TRUE(ran);
  }
}

TEST(StepThreadsTest, StepsOverMuchTextRunOneAtATime) {
  std::atomic<bool> first_started{false};
  std::atomic<bool> release{false};
  const std::function<bool()> never = [] { return false; };
  std::optional<int> first;
  std::thread one(
      [&] { first = run_cancellable<int>({48 * k_mib}, stuck(first_started, release, 1), never); });
  while (!first_started) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::atomic<bool> second_started{false};
  std::atomic<bool> second_release{true};
  std::optional<int> second;
  std::thread two([&] {
    second = run_cancellable<int>({48 * k_mib}, stuck(second_started, second_release, 2), never);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(second_started);
  release = true;
  one.join();
  two.join();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  EXPECT_TRUE(second_started);
}

TEST(StepThreadsTest, MemoryRunningOutInAStepReachesTheSearchAndEndsTheStep) {
  const std::function<bool()> never = [] { return false; };
  const std::function<int(const std::atomic<bool>&)> failing = [](const std::atomic<bool>&) -> int {
    throw std::bad_alloc();
  };
  // Over much text, so that a step still counted as running would hold
  // back the next one.
  EXPECT_THROW((void)run_cancellable<int>({48 * k_mib}, failing, never), std::bad_alloc);
  const std::function<int(const std::atomic<bool>&)> quick = [](const std::atomic<bool>&) {
    return 3;
  };
  int asked = 0;
  EXPECT_EQ(run_cancellable<int>({48 * k_mib}, quick, [&] { return ++asked > 500; }), 3);
}

}  // namespace
}  // namespace velk::runtime::grep
