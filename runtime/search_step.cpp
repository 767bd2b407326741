#include "runtime/search_step.h"

#include <exception>
#include <new>
#include <thread>

#include "platform/crash.h"
#include "platform/process.h"
#include "platform/scan_stats.h"

namespace velk::runtime::grep {
namespace {

// How long a step thread waits for the next step before it ends.
constexpr auto k_thread_idle = std::chrono::seconds(1);

// Whether this thread is a step thread (not a search's own, which runs a
// step itself where no thread can be had).
thread_local bool t_step_thread = false;

}  // namespace

StepThreads& StepThreads::shared() {
  // Never destroyed: threads may still wait on it as the program ends.
  static StepThreads* const threads = new StepThreads;
  return *threads;
}

bool StepThreads::may_start(const StepCost& step) const {
  if (left_ending_ > 0) return false;
  if (step.ends_soon) return true;
  if (left_running_ > 0) return false;
  return running_ == 0 || step.text == 0 || running_text_ + step.text <= k_steps_text;
}

bool StepThreads::admit(const StepCost& step, const std::function<bool()>& stop) {
  std::unique_lock lock(mu_);
  while (!may_start(step)) {
    if (stop()) return false;
    room_.wait_for(lock, std::chrono::milliseconds(10));
  }
  if (!step.ends_soon) {
    ++running_;
    running_text_ += step.text;
  }
  return true;
}

bool StepThreads::post(std::function<void()>& job) {
  const std::lock_guard lock(mu_);
  try {
    jobs_.push_back(std::move(job));
  } catch (const std::bad_alloc&) {
    return false;  // `job` is as it was
  }
  if (waiting_ + finishing_ >= jobs_.size()) {
    posted_.notify_one();
    return true;
  }
  ++platform::t_scan_stats.step_threads;
  try {
    std::thread([this] { serve(); }).detach();
    return true;
  } catch (const std::exception&) {
    // std::system_error, or std::bad_alloc for the thread's own state.
  }
  job = std::move(jobs_.back());
  jobs_.pop_back();
  return false;
}

void StepThreads::left_running(const StepCost& step) {
  const std::lock_guard lock(mu_);
  ++(step.ends_soon ? left_ending_ : left_running_);
}

void StepThreads::finishing() {
  if (!t_step_thread) return;
  const std::lock_guard lock(mu_);
  ++finishing_;
}

void StepThreads::ended(const StepCost& step, bool stopped) {
  const std::lock_guard lock(mu_);
  if (step.ends_soon) {
    if (stopped) --left_ending_;
  } else {
    --running_;
    running_text_ -= step.text;
    if (stopped) --left_running_;
  }
  room_.notify_all();
}

void StepThreads::serve() {
  const platform::ThreadCrashStack crash_stack;
  platform::detach_thread_from_interrupts();
  t_step_thread = true;
  std::unique_lock lock(mu_);
  for (;;) {
    ++waiting_;
    const bool got = posted_.wait_for(lock, k_thread_idle, [&] { return !jobs_.empty(); });
    --waiting_;
    if (!got) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    --finishing_;
  }
}

}  // namespace velk::runtime::grep
