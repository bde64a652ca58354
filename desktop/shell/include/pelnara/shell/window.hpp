// Windows by label, each with one web view.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "pelnara/shell/types.hpp"

namespace pelnara::shell {

struct WindowOptions {
  std::string label;
  // A page of the registry ("index.html", relative to the page origin) or an
  // absolute http(s) URL (a remote page, which gets no commands).
  std::string url = "index.html";
  std::string title;
  double width = 800, height = 600;  // inner size, logical pixels
  bool center = false;
  std::optional<LogicalPosition> position;  // outer top-left, logical pixels
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool transparent = false;
  bool decorations = true;
  bool shadow = true;
  bool always_on_top = false;
  std::optional<std::string> owner;  // label of the owning window
  bool visible = true;
  bool enabled = true;
  bool focused = true;
  // The window stays on the program's pages: other navigations are refused,
  // a clicked link to a picture is saved through the save dialog.
  bool own_pages_only = false;

  static Result<WindowOptions> from_json(const Json& entry);
};

struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed, Focused, Moved, Resized, StateChanged };
  Kind kind = Kind::Destroyed;
  bool focused = false;            // Focused
  PhysicalPosition position;       // Moved
  PhysicalSize size;               // Resized
  bool maximized = false;          // StateChanged
  bool minimized = false;          // StateChanged
  static WindowEvent of(Kind k) {
    WindowEvent e;
    e.kind = k;
    return e;
  }
};

using WindowEventHandler = std::function<void(const WindowEvent&)>;

// Every operation may be called from any thread; it is carried out on the
// main loop. Operations on a window that has been destroyed fail.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<void> close() = 0;
  virtual Result<void> center() = 0;
  virtual Result<std::string> title() const = 0;
  virtual Result<void> set_title(const std::string& title) = 0;
  virtual Result<PhysicalPosition> outer_position() const = 0;
  virtual Result<PhysicalSize> inner_size() const = 0;
  virtual Result<PhysicalSize> outer_size() const = 0;
  virtual Result<double> scale_factor() const = 0;
  virtual Result<void> set_inner_size(LogicalSize size) = 0;
  virtual Result<void> set_outer_position(LogicalPosition position) = 0;
  virtual Result<void> minimize() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> toggle_maximize() = 0;
  virtual Result<bool> is_maximized() const = 0;
  virtual Result<bool> is_minimized() const = 0;
  virtual Result<bool> is_visible() const = 0;
  virtual Result<bool> is_focused() const = 0;
  virtual Result<bool> is_enabled() const = 0;
  virtual Result<void> set_enabled(bool enabled) = 0;
  virtual Result<bool> is_always_on_top() const = 0;
  virtual Result<void> set_always_on_top(bool on_top) = 0;
  virtual Result<bool> is_resizable() const = 0;
  virtual Result<void> set_resizable(bool resizable) = 0;
  virtual Result<bool> is_maximizable() const = 0;
  virtual Result<void> set_maximizable(bool maximizable) = 0;
  virtual Result<bool> is_decorated() const = 0;
  // Runs script text in the window's page (in order with answers and events).
  virtual Result<void> eval(const std::string& script) = 0;
  // The URL the web view shows now.
  virtual std::string url() const = 0;

  virtual std::uint64_t on_window_event(WindowEventHandler handler) = 0;
};

}  // namespace pelnara::shell
