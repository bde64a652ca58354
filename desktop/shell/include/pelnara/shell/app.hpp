// The application handle: managed state, windows, events, the main loop and
// the worker pool. The GTK implementation runs real windows; the headless one
// records everything for tests.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "pelnara/shell/command.hpp"
#include "pelnara/shell/context.hpp"
#include "pelnara/shell/file_dialog.hpp"
#include "pelnara/shell/plugin.hpp"
#include "pelnara/shell/window.hpp"

namespace pelnara::shell {

enum class RunEvent { Ready, ExitRequested, Exit };

// Managed state looked up by type; each type is registered once.
class StateRegistry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    auto [it, inserted] = states_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
    if (!inserted) throw std::logic_error(std::string("state registered twice: ") + typeid(T).name());
  }
  template <class T>
  std::shared_ptr<T> get() const {
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) throw std::logic_error(std::string("state not registered: ") + typeid(T).name());
    return std::static_pointer_cast<T>(it->second);
  }
  template <class T>
  bool has() const { return states_.count(std::type_index(typeid(T))) != 0; }

 private:
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

struct Event {
  std::string name;
  Json payload;
  std::optional<std::string> target;  // window label for emit_to
};
using EventHandler = std::function<void(const Event&)>;

// Event names under this prefix are the shell's own; pages cannot emit them.
inline constexpr std::string_view kShellEventPrefix = "pelnara://";
// The shell's window-state event (payload: the new state). No part of the
// program emits it.
inline constexpr const char* kWindowStateEvent = "pelnara://window-state";
inline bool is_shell_event(std::string_view name) { return name.starts_with(kShellEventPrefix); }

// Where a listener hears: every emitted event, or only those emitted to one
// window's event target (plus the global emits).
struct EventTarget {
  std::optional<std::string> window;
  static EventTarget any() { return {}; }
  static EventTarget of(std::string label) { return {std::move(label)}; }
};

// What the program hands the shell before it is built.
struct AppBuilder {
  StateRegistry states;
  std::vector<Plugin> plugins;
  std::function<void(App&)> setup;
  CommandHandler command_handler;

  template <class T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    states.manage(std::move(value));
    return *this;
  }
  AppBuilder& plugin(Plugin p) {
    plugins.push_back(std::move(p));
    return *this;
  }
};

using RunEventHandler = std::function<void(App&, RunEvent)>;

class App {
 public:
  virtual ~App() = default;

  virtual const Context& context() const = 0;
  virtual Capability& capability() = 0;
  template <class T>
  std::shared_ptr<T> state() const { return states().get<T>(); }
  virtual const StateRegistry& states() const = 0;

  // Main loop and worker pool.
  virtual void run_on_main(std::function<void()> task) = 0;
  virtual void spawn(std::function<void()> task) = 0;
  // For a task that waits on another program (the Engine, the cloud, a
  // browser opener) for as long as that takes: it runs on a pool of its own,
  // so such waits never hold the workers that the other tasks need.
  virtual void spawn_blocking(std::function<void()> task) = 0;
  virtual bool on_main_thread() const = 0;

  // Windows. A label names at most one window.
  virtual Result<std::shared_ptr<Window>> create_window(const WindowOptions& options) = 0;
  virtual std::shared_ptr<Window> window(const std::string& label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() const = 0;

  // Events, to pages and back-end listeners alike.
  virtual void emit(const std::string& event, const Json& payload) = 0;
  virtual void emit_to(const std::string& label, const std::string& event, const Json& payload) = 0;
  virtual std::uint64_t listen(const std::string& event, EventTarget target, EventHandler handler) = 0;
  virtual void unlisten(std::uint64_t id) = 0;
  // Calls a callback a page handed over with a call (the page API's
  // transformCallback, e.g. the updater's progress), in order with answers
  // and events.
  virtual void call_page_callback(const std::string& label, std::uint64_t handler, const Json& payload) = 0;

  // Shows a file dialog (GtkFileChooserNative; scripted in the headless
  // shell). Called on the main loop; done runs once, from any thread. The
  // dialog plug-in is the one caller: use its pick().
  virtual void present_file_dialog(const FileDialogRequest& request, std::function<void(DialogAnswer)> done) = 0;

  // The program's folder in the user's application-data folder, if known.
  virtual std::optional<std::filesystem::path> app_data_dir() const = 0;

  // Ends the event loop with the exit event; callable from any thread.
  virtual void exit(int code) = 0;

  // Runs the event loop: windows of the configuration, setup hook, then
  // events until exit. Returns the exit code.
  virtual int run(RunEventHandler on_run_event) = 0;
};

}  // namespace pelnara::shell
