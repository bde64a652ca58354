// Waiting for something another thread or process does.
#pragma once
#include <chrono>
#include <functional>

namespace pelnara::testing {

// Polls the condition until it holds (true) or the time is up (false).
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::milliseconds poll = std::chrono::milliseconds(10));

}  // namespace pelnara::testing
