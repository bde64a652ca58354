// The worker pools: the elastic one grows to its bound and no further, and
// gives its threads back when idle.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "pelnara/testing/eventually.hpp"
#include "thread_pool.hpp"

namespace pelnara::shell::detail {
namespace {

using namespace std::chrono_literals;

// Linux keeps one entry in /proc/self/task for each live thread of the process, so threads outside
// the pool count too. The tests therefore compare with a count taken before the pool exists.
std::size_t thread_count() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
}

// Holds tasks inside pass() until release(), so that the number running at once can be observed.
// The mutex guards the counters, and most keeps the peak of inside even after tasks leave.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  int inside = 0, most = 0, done = 0;
  void pass() {
    std::unique_lock lock(mutex);
    most = std::max(most, ++inside);
    // The one condition variable serves both sides: this wakes wait_inside(), while tasks already
    // waiting find open still false and sleep on.
    cv.notify_all();
    cv.wait(lock, [this] { return open; });
    --inside;
    ++done;
  }
  bool wait_inside(int n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 5s, [&] { return inside >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

TEST(ThreadPool, ElasticPoolGrowsToItsBoundThenQueues) {
  const auto before = thread_count();
  ThreadPool pool(3, 50ms);
  EXPECT_EQ(thread_count(), before) << "no thread before the first task";
  Gate gate;
  for (int i = 0; i < 7; ++i) pool.submit([&] { gate.pass(); });
  ASSERT_TRUE(gate.wait_inside(3));
  // Three tasks are inside by now; the pause gives a fourth thread, if one were started, time to
  // enter and raise most.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(gate.mutex);
    EXPECT_EQ(gate.most, 3);
  }
  EXPECT_EQ(thread_count(), before + 3);
  gate.release();
  pool.wait_idle();
  EXPECT_EQ(gate.done, 7);
  // Idle threads end after the linger.
  pelnara::testing::eventually([&] { return thread_count() <= before; }, 2s, 20ms);
  EXPECT_EQ(thread_count(), before);
  // And the pool grows again.
  std::atomic<int> ran{0};
  pool.submit([&] { ++ran; });
  pool.wait_idle();
  EXPECT_EQ(ran, 1);
}

TEST(ThreadPool, FixedPoolKeepsItsThreadsAndFinishesQueuedTasksOnDestruction) {
  const auto before = thread_count();
  std::atomic<int> ran{0};
  {
    ThreadPool pool(2);
    EXPECT_EQ(thread_count(), before + 2);
    for (int i = 0; i < 20; ++i)
      pool.submit([&] {
        // Twenty tasks of 1 ms on two threads take at least 10 ms, so tasks are normally still
        // queued when the block ends and the destructor has to finish them.
        std::this_thread::sleep_for(1ms);
        ++ran;
      });
  }
  EXPECT_EQ(ran, 20);
  EXPECT_EQ(thread_count(), before);
}

}  // namespace
}  // namespace pelnara::shell::detail
