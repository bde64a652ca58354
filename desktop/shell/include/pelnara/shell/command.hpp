// The command channel as the back end sees it.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "pelnara/shell/types.hpp"

namespace pelnara::shell {

class App;

// One-shot answer of a call. Copies share one answer; the first resolve or
// reject wins and later ones are ignored (they return false). May be used
// from any thread. A call whose last copy is dropped unanswered is rejected,
// so a page never waits forever.
class Reply {
 public:
  using Sink = std::function<void(bool ok, Json value)>;
  explicit Reply(Sink sink);
  bool resolve(Json value) const { return answer(true, std::move(value)); }
  bool reject(Json value) const { return answer(false, std::move(value)); }
  bool answered() const;

 private:
  struct State;
  bool answer(bool ok, Json value) const;
  std::shared_ptr<State> state_;
};

// An application command: everything the dispatcher needs.
struct CommandCall {
  App* app;
  std::string window_label;
  std::string name;
  Json args;  // always an object
  Reply reply;
};

// Answers true when it took the call (and will answer it), false when the
// name is not one of its commands; then the shell rejects with
// "Command <name> not found". Called on the main loop.
using CommandHandler = std::function<bool(CommandCall call)>;

}  // namespace pelnara::shell
