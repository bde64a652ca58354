/*
 * Runs queued tasks on worker threads, in the order they are taken from one queue, with all shared
 * state under one mutex that is released while a task runs. submit adds a task and may add a
 * worker; work() loops until the pool stops or the worker has lingered too long. A thread cannot
 * join itself, so an ending worker leaves its handle in finished_ for the next submit or the
 * destructor.
 */
#include "thread_pool.hpp"

#include <cstdio>
#include <exception>

namespace pelnara::shell::detail {

ThreadPool::ThreadPool(unsigned threads) : kept_(threads == 0 ? 1 : threads), max_(kept_) {
  std::lock_guard lock(mutex_);
  for (unsigned i = 0; i < kept_; ++i) start_worker();
}

ThreadPool::ThreadPool(unsigned max_threads, std::chrono::milliseconds linger)
    : kept_(0), max_(max_threads == 0 ? 1 : max_threads), linger_(linger) {}

ThreadPool::~ThreadPool() {
  std::vector<std::thread> done;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    // Workers leave only once the queue is empty, so queued tasks still run.
    ended_.wait(lock, [this] { return workers_.empty(); });
    done = std::move(finished_);
  }
  for (auto& t : done) t.join();
}

void ThreadPool::start_worker() {
  std::thread t([this] { work(); });
  auto id = t.get_id();
  workers_.emplace(id, std::move(t));
}

void ThreadPool::submit(std::function<void()> task) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    // Compared with the queue length because a notified worker counts as waiting until it gets the
    // lock: with one waiting and two tasks queued, a second worker starts.
    if (queue_.size() > waiting_ && workers_.size() < max_) start_worker();
    done = std::move(finished_);
    finished_.clear();
  }
  wake_.notify_one();
  for (auto& t : done) t.join();
}

void ThreadPool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

bool ThreadPool::idle() {
  std::lock_guard lock(mutex_);
  return queue_.empty() && running_ == 0;
}

void ThreadPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    auto ready = [this] { return stopping_ || !queue_.empty(); };
    ++waiting_;
    bool woken = true;
    if (workers_.size() > kept_) woken = wake_.wait_for(lock, linger_, ready);
    else wake_.wait(lock, ready);
    --waiting_;
    // A timed-out or stopping worker ends only with nothing queued.
    if (queue_.empty() && (stopping_ || !woken)) break;
    if (queue_.empty()) continue;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "shell: background task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "shell: background task failed\n");
    }
    task = nullptr;  // its captures go before the pool counts it done
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
  auto self = workers_.find(std::this_thread::get_id());
  finished_.push_back(std::move(self->second));
  workers_.erase(self);
  if (workers_.empty()) ended_.notify_all();
}

}  // namespace pelnara::shell::detail
