// The headless shell: the same application interface without a display.
// Windows, events and page traffic are recorded and scriptable, so the back
// end's commands can be tested as pages would call them.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "pelnara/shell/app.hpp"
#include "pelnara/shell/asset_server.hpp"

namespace pelnara::shell {

// What reached a page, decoded from the delivered script.
struct PageDelivery {
  enum class Kind { Reply, Event, Script } kind;
  std::uint64_t id = 0;   // call id (Reply) or page handler id (Event)
  bool ok = false;        // Reply
  Json value;             // answer (Reply) or event record {event, id, payload}
  std::string script;     // the script text as evaluated
};

struct HeadlessWindowState {
  WindowOptions options;  // as built, then updated by the operations
  std::string url;
  bool visible = true, focused = false, minimized = false, maximized = false;
  PhysicalPosition outer_position;
  std::vector<std::string> scripts;  // evaluated, in order
};

class HeadlessApp : public virtual App {
 public:
  // Builds the application and starts its plug-ins in order.
  static Result<std::unique_ptr<HeadlessApp>> create(AppBuilder builder, Context context);
  ~HeadlessApp() override = default;

  // The screen that windows are placed on (one monitor).
  virtual void set_primary_monitor(std::optional<Monitor> monitor) = 0;
  // Event loop ready: windows of the configuration, then the setup hook.
  virtual void start() = 0;
  // Runs queued main-loop work until none is left and no worker is busy.
  virtual void settle() = 0;
  // A command-channel message from the page the window shows now.
  virtual void page_message(const std::string& label, const Json& message) = 0;
  // The window's web view navigates (for instance to a remote page).
  virtual void navigate(const std::string& label, const std::string& url) = 0;
  virtual std::vector<PageDelivery> deliveries(const std::string& label) const = 0;
  virtual std::optional<HeadlessWindowState> window_state(const std::string& label) const = 0;
  // The user (or the window manager) acts on a window.
  virtual void user_close(const std::string& label) = 0;
  virtual void user_focus(const std::string& label, bool focused) = 0;
  // What a web view would get for a URL of the page or asset origin.
  virtual Result<Response> fetch(const std::string& url) const = 0;
  // Scripted file dialogs: the presenter gets every request the shell would
  // show. Without one, every dialog is cancelled.
  virtual void set_dialog_presenter(DialogPresenter presenter) = 0;
  virtual bool exit_requested() const = 0;
  virtual int exit_code() const = 0;
};

}  // namespace pelnara::shell
