#include "windows/secondary_windows.hpp"

#include <mutex>

#include "app/state.hpp"

namespace pelnara::windows {

namespace {

using shell::App;
using shell::Window;
using shell::WindowEvent;
using shell::WindowOptions;

constexpr const char* kMainLabel = "main";

// Shared base of the three windows. Position, centring, visibility and transparency keep the
// WindowOptions defaults unless the caller sets them afterwards.
WindowOptions owned_palette(const char* label, const char* page, const char* title, double width, double height) {
  WindowOptions o;
  o.label = label;
  o.url = page;
  o.title = title;
  o.width = width;
  o.height = height;
  o.resizable = false;
  o.maximizable = false;
  o.minimizable = false;
  o.always_on_top = true;
  o.owner = kMainLabel;
  return o;
}

// Event kinds other than Destroyed are ignored, so a close request that is refused does not run
// the callback. The handler owns whatever the callback captured.
void on_destroyed(Window& window, std::function<void()> then) {
  window.on_window_event([then = std::move(then)](const WindowEvent& event) {
    if (event.kind == WindowEvent::Kind::Destroyed) then();
  });
}

// Failures of both steps are ignored: the main window may be gone already.
void reenable_main_on_close(Window& window, std::shared_ptr<Window> main) {
  // Enabling comes before focusing because a disabled window cannot take the focus.
  on_destroyed(window, [main = std::move(main)] {
    (void)main->set_enabled(true);
    (void)main->set_focus();
  });
}

// Main is never disabled for the controls window, so only the focus has to return.
void focus_main_on_close(Window& window, std::shared_ptr<Window> main) {
  on_destroyed(window, [main = std::move(main)] { (void)main->set_focus(); });
}

// The settings and export windows: the main window is disabled from just
// before the build until the window is destroyed (or the build failed).
// Openers run as tasks, so two may overlap: one at a time looks up, disables
// and builds, or the loser of the build would enable the main window under
// the winner's open window. Never called on the main loop, which the build
// waits for.
Result<void> open_modal(App& app, const std::shared_ptr<Window>& main, const WindowOptions& options) {
  static std::mutex opening;
  std::lock_guard one_at_a_time(opening);
  if (auto existing = app.window(options.label)) {
    (void)existing->show();
    (void)existing->set_focus();
    return {};
  }
  (void)main->set_enabled(false);
  auto built = app.create_window(options);
  if (!built) {
    (void)main->set_enabled(true);
    return fail(built.error());
  }
  auto& window = **built;
  reenable_main_on_close(window, main);
  (void)window.show();
  (void)window.set_focus();
  evaluate_bridge(app, window);
  return {};
}

}  // namespace

WindowOptions settings_window_options() {
  auto o = owned_palette(kSettingsLabel, "windows/settings.html", "Settings - Pelnara Studio", 680, 700);
  o.center = true;
  // Built hidden; open_modal shows it once the handler that enables main is in place.
  o.visible = false;
  o.transparent = true;
  return o;
}

WindowOptions export_window_options() {
  auto o = owned_palette(kExporterLabel, "windows/albumExport.html", "Album Export - Pelnara Studio", 450, 450);
  o.center = true;
  o.visible = false;
  return o;
}

WindowOptions controls_window_options(shell::LogicalPosition position) {
  auto o = owned_palette(kControlsLabel, "windows/controls.html", "Pelnara-Edit Zone\n    ", 280, 450);
  o.position = position;
  o.transparent = true;
  return o;
}

shell::LogicalPosition controls_placement(shell::PhysicalPosition main_outer, shell::PhysicalSize main_inner,
                                          double scale) {
  // Physical values are divided by the scale before the logical offsets are applied. With main at
  // (100, 1000), 1920 wide and scale 1.25, x is 2020 / 1.25 - 300 = 1316 and y is 1000 / 1.25 -
  // 485 = 315. The 280 by 450 window then ends 20 units left of main's right edge and 35 above its
  // top.
  return {(main_outer.x + main_inner.width) / scale - 300, main_outer.y / scale - 485};
}

void evaluate_bridge(const App& app, Window& window) {
  // Only the copy compiled into the program: nothing read at run time runs
  // in a window that may call every command.
  if (!app.context().assets) return;
  const auto bridge = app.context().assets->plain_bridge();
  if (!bridge.empty()) (void)window.eval(std::string(bridge));
}

Result<void> open_settings_window(App& app) {
  auto main = app.window(kMainLabel);
  if (!main) return fail(kMainNotFound);
  return open_modal(app, main, settings_window_options());
}

Result<void> open_export_window(App& app, nlohmann::json queue) {
  // If the export window is already open, the stored queue is still replaced while the window is
  // merely brought forward.
  app.state<app::ExportState>()->queue.set(std::move(queue));
  auto main = app.window(kMainLabel);
  if (!main) return fail(kMainNotFound);
  return open_modal(app, main, export_window_options());
}

Result<void> open_controls_window(App& app) {
  auto main = app.window(kMainLabel);
  if (!main) return fail(kMainNotFound);
  // The three queries come before the build, so a failing one returns with no window to undo.
  auto outer = main->outer_position();
  if (!outer) return fail(outer.error());
  auto inner = main->inner_size();
  if (!inner) return fail(inner.error());
  auto scale = main->scale_factor();
  if (!scale) return fail(scale.error());
  // No existing controls window is looked for: the label in use fails the build.
  auto built = app.create_window(controls_window_options(controls_placement(*outer, *inner, *scale)));
  if (!built) return fail(built.error());
  auto controls = *built;
  controls_state_listener(app, controls);
  focus_main_on_close(*controls, main);
  // Unlike in open_modal, a failed show or focus is passed on to the caller.
  if (auto shown = controls->show(); !shown) return shown;
  return controls->set_focus();
}

void controls_state_listener(App& app, std::shared_ptr<Window> controls) {
  // Never removed: once its window has closed, the operations fail quietly.
  app.listen(shell::kWindowStateEvent, shell::EventTarget::of(kMainLabel),
             [controls = std::move(controls)](const shell::Event& event) {
               // Searching the dumped text works for a plain string as well as for an object
               // holding the word. A text with both "minimized" and "focused" minimises, since
               // that test comes first.
               const std::string text = event.payload.dump();
               if (text.find("minimized") != std::string::npos) {
                 (void)controls->minimize();
               } else if (text.find("restored") != std::string::npos || text.find("focused") != std::string::npos) {
                 (void)controls->unminimize();
               }
             });
}

}  // namespace pelnara::windows
