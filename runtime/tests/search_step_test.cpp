// The step threads: a step that cannot be cut and that a stop left running
// holds back the next such one until it ends, such steps over much text do
// not run beside each other, memory running out in a step reaches the
// search that waits for it, and a step with no thread to run on runs on the
// search's.

#include "runtime/search_step.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/tests/unprivileged.h"

namespace velk::runtime::grep {
namespace {

constexpr std::size_t k_mib = std::size_t{1} << 20;

// A step that cannot be cut: it ends once `release` is set, whatever its
// flag says.
std::function<int(const std::function<bool()>&)> stuck(std::atomic<bool>& started,
                                                       std::atomic<bool>& release, int answer) {
  return [&started, &release, answer](const std::function<bool()>&) {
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
    const std::function<int(const std::function<bool()>&)> quick =
        [&](const std::function<bool()>&) {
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
  const std::function<int(const std::function<bool()>&)> failing =
      [](const std::function<bool()>&) -> int { throw std::bad_alloc(); };
  // Over much text, so that a step still counted as running would hold
  // back the next one.
  EXPECT_THROW((void)run_cancellable<int>({48 * k_mib}, failing, never), std::bad_alloc);
  const std::function<int(const std::function<bool()>&)> quick = [](const std::function<bool()>&) {
    return 3;
  };
  int asked = 0;
  EXPECT_EQ(run_cancellable<int>({48 * k_mib}, quick, [&] { return ++asked > 500; }), 3);
}

// Where no thread can be started (a limit on processes), a step runs on
// the search's own thread and gives its answer, and a stop still cuts it
// short: it asks the search's stop itself.
TEST(StepThreadsTest, WhereNoThreadCanStartAStepRunsHereAndHeedsTheStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto scenario = [] {
    if (!platform::forbid_new_threads()) std::_Exit(2);
    try {
      std::thread([] {}).join();
      std::_Exit(3);  // the limit does not bind here
    } catch (const std::system_error&) {
    }
    const std::function<int(const std::function<bool()>&)> quick =
        [](const std::function<bool()>&) { return 2; };
    // Two seconds at most, unless it is asked to end.
    const std::function<int(const std::function<bool()>&)> long_step =
        [](const std::function<bool()>& cancelled) {
          for (int k = 0; k < 2000 && !cancelled(); ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          return 1;
        };
    int asked = 0;
    const bool cut =
        run_cancellable<int>({48 * k_mib}, long_step, [&] { return ++asked > 3; }) == std::nullopt;
    const bool answered = run_cancellable<int>({48 * k_mib}, quick, [] { return false; }) == 2;
    std::_Exit(cut && answered ? 0 : 1);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), ".*");
}

}  // namespace
}  // namespace velk::runtime::grep
