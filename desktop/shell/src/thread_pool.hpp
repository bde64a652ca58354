// Worker pools for task commands and background work.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace pelnara::shell::detail {

class ThreadPool {
 public:
  // A fixed pool: `threads` workers for the pool's life.
  explicit ThreadPool(unsigned threads);
  // An elastic pool: a task that finds no idle worker gets a new one, up to
  // `max_threads` (later tasks queue); a worker idle for `linger` ends.
  ThreadPool(unsigned max_threads, std::chrono::milliseconds linger);
  ~ThreadPool();  // finishes the queued tasks, then joins
  void submit(std::function<void()> task);
  // Blocks until no task is queued or running.
  void wait_idle();
  bool idle();

 private:
  void start_worker();  // with mutex_ held
  void work();
  std::mutex mutex_;
  std::condition_variable wake_, idle_, ended_;
  std::deque<std::function<void()>> queue_;
  const unsigned kept_, max_;
  const std::chrono::milliseconds linger_{0};
  unsigned running_ = 0, waiting_ = 0;
  bool stopping_ = false;
  std::map<std::thread::id, std::thread> workers_;
  std::vector<std::thread> finished_;  // ended workers, joined later
};

}  // namespace pelnara::shell::detail
