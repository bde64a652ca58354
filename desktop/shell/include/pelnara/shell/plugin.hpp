// Plug-ins: named groups of operations that pages call as
// "plugin:<module>|<operation>" under the capability, plus their page API.
#pragma once
#include <functional>
#include <map>
#include <string>

#include "pelnara/shell/command.hpp"

namespace pelnara::shell {

struct Invocation {
  App* app;
  std::string window_label;
  std::string operation;  // without the module prefix
  Json args;
  Reply reply;
};

// Runs on the main loop; may hand the reply to another thread.
using OperationHandler = std::function<void(Invocation invocation)>;

struct Plugin {
  std::string name;    // kind, for logs: "dialog", "single-instance", ...
  std::string module;  // the "<module>" of its operation names; may be empty
  std::map<std::string, OperationHandler> operations;
  // Called in registration order when the application is built, before
  // any window exists. A failure stops start-up.
  std::function<Result<void>(App&)> start;
  // Called in reverse order after the exit run event, once the loop has ended.
  std::function<void(App&)> stop;
};

// The child process handle that the child-process plug-in hands out.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual int pid() const = 0;
  virtual Result<void> kill() = 0;
};

}  // namespace pelnara::shell
