/*
 * Carries one answer from a command to its sink: copies of a Reply share a State, the first answer
 * wins, and if none came the last copy's end reports failure.
 */
#include "pelnara/shell/command.hpp"

#include <mutex>

namespace pelnara::shell {

struct Reply::State {
  Sink sink;
  std::mutex mutex;
  bool answered = false;
  ~State() {
    if (!answered && sink) sink(false, Json("the command ended without an answer"));
  }
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

bool Reply::answer(bool ok, Json value) const {
  Sink sink;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->answered) return false;
    state_->answered = true;
    sink = state_->sink;
  }
  // Called after unlocking, so the sink may use this Reply.
  if (sink) sink(ok, std::move(value));
  return true;
}

bool Reply::answered() const {
  std::lock_guard lock(state_->mutex);
  return state_->answered;
}

}  // namespace pelnara::shell
