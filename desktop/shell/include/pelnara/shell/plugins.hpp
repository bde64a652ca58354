// The shell's plug-ins in their Linux forms, and the back-end interfaces
// that the program's own modules call (child processes, dialogs, opener,
// scheme registration, single-instance hand-over).
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pelnara/shell/app.hpp"
#include "pelnara/shell/file_dialog.hpp"
#include "pelnara/shell/plugin.hpp"

namespace pelnara::shell {

// ---- child process --------------------------------------------------------

struct ChildCommand {
  std::string program;  // a path; not looked up in PATH
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
  std::map<std::string, std::string> env;  // added to (or replacing) the program's own
  bool clear_env = false;                  // start from an empty environment
};

struct ChildEvent {
  enum class Kind { Stdout, Stderr, Error, Terminated } kind = Kind::Stdout;
  std::string line;           // Stdout/Stderr: one line without its line break; Error: the text
  std::optional<int> code;    // Terminated: exit status
  std::optional<int> signal;  // Terminated: the signal that ended it
};

// The ordered events of one child: its output lines as they arrive on
// either stream, then one Terminated. Read from any thread.
class ChildEvents {
 public:
  // Blocks for the next event; nothing once Terminated has been read.
  std::optional<ChildEvent> next();
  // As next(), but gives up after the timeout (nothing then, too).
  std::optional<ChildEvent> next_for(std::chrono::milliseconds timeout);

  void push(ChildEvent event);  // used by the reader

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<ChildEvent> queue_;
  bool finished_ = false;  // Terminated was pushed
  bool drained_ = false;   // ... and read
};

class SpawnedChild : public ChildProcess {
 public:
  // Writes to the child's standard input (which stays open until
  // close_stdin or the end of this program).
  virtual Result<void> write_stdin(std::string_view bytes) = 0;
  virtual void close_stdin() = 0;
};

struct Spawned {
  std::shared_ptr<SpawnedChild> child;
  std::shared_ptr<ChildEvents> events;
};

// posix_spawn with pipes on all three streams. The handle's kill sends
// SIGKILL unless the process has already been reaped.
Result<Spawned> spawn_child(const ChildCommand& command);

// ---- dialogs --------------------------------------------------------------

// The glob that matches one extension in any letter case: "jpg" -> "*.[jJ][pP][gG]".
std::string extension_pattern(const std::string& extension);

// Shows the dialog (or runs PELNARA_DIALOG_PROGRAM instead) and calls done
// on a worker thread. Every picked path is added to the file-system scope for
// the rest of the run; a picked folder covers what it holds. Overlapping
// calls each get their own answer. Callable from any thread.
void pick(App& app, FileDialogRequest request, DialogDone done);
// The same, waiting for the answer; not on the main thread.
Result<DialogAnswer> pick_blocking(App& app, FileDialogRequest request);

// ---- opener ---------------------------------------------------------------

// Runs `xdg-open <target>` (or $PELNARA_OPENER) with the target as its one
// argument, no shell, and waits for it; a non-zero exit is a failure.
Result<void> open_with_system(const std::string& target);
// The same after checking the URL against the capability's opener scope.
Result<void> open_url(App& app, const std::string& url);

// ---- deep link ------------------------------------------------------------

inline constexpr const char* kDeepLinkEvent = "deep-link://new-url";
inline constexpr const char* kDesktopEntryName = "pelnara-studio.desktop";

// Registers the scheme for the current user: writes the desktop entry in
// ${XDG_DATA_HOME:-~/.local/share}/applications (replacing it), then runs
// `xdg-mime default` when that program exists. Fails on the first step that
// fails.
Result<void> register_scheme(App& app, const std::string& scheme);

// ---- single instance ------------------------------------------------------

// Runs on the main loop of the running instance with the second start's
// whole argument list (its own path first) and working folder.
using SingleInstanceCallback = std::function<void(App&, std::vector<std::string> args, std::string cwd)>;

// $XDG_RUNTIME_DIR/<identifier>.sock, or the same name in a private 0700
// folder under the temp folder when there is no runtime folder.
Result<std::filesystem::path> single_instance_socket(const std::string& identifier);
// Hands the arguments to the instance listening there. True when it took
// them, false when no instance listens.
Result<bool> forward_to_running_instance(const std::filesystem::path& socket, const std::vector<std::string>& args,
                                         const std::string& cwd);

// ---- process --------------------------------------------------------------

// Asks the loop to exit; once it has ended (run events seen, plug-ins
// stopped), the program at its install path is started again with the same
// arguments.
void restart(App& app);

// ---- the plug-ins, in the program's registration order ---------------------

Plugin deep_link_plugin();
Plugin child_process_plugin();
Plugin fs_plugin();
Plugin dialog_plugin();
Plugin opener_plugin();
Plugin store_plugin();
// relaunch_program names the program a restart starts when it is not the
// running one's install path (an update installed into a new tree).
Plugin process_plugin(std::function<std::optional<std::filesystem::path>(App&)> relaunch_program = {});
// The second start forwards and ends with exit code 0 in its start step.
Plugin single_instance_plugin(SingleInstanceCallback callback);

}  // namespace pelnara::shell
