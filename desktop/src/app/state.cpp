/*
 * The flag permit_ carries the wake-up and the condition variable only signals a change, so a
 * spurious wake-up puts a waiter back to sleep.
 */
#include "app/state.hpp"

namespace pelnara::app {

void Notifier::notify_one() {
  {
    std::lock_guard lock(mutex_);
    permit_ = true;
  }
  cv_.notify_one();
}

void Notifier::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return permit_; });
  permit_ = false;
}

bool Notifier::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [this] { return permit_; })) return false;
  permit_ = false;
  return true;
}

}  // namespace pelnara::app
