/*
 * Polls a condition until it holds or a steady-clock deadline passes.
 */
#include "pelnara/testing/eventually.hpp"

#include <thread>

namespace pelnara::testing {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition runs before the deadline check, so even a zero timeout tries it once.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace pelnara::testing
