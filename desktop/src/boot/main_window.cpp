/*
 * Describes the main window as hidden and 800 wide, then stretches it across the bottom of the
 * primary monitor and keeps its on-top state in step with maximising.
 */
#include "boot/main_window.hpp"

namespace pelnara::boot {

shell::WindowOptions main_window_options(const std::string& version) {
  shell::WindowOptions o;
  o.label = kMainLabel;
  o.url = "index.html";
  o.title = "Pelnara Studio v" + version;
  o.width = 800;
  o.height = kMainHeight;
  o.always_on_top = true;
  o.resizable = true;
  o.center = true;
  o.visible = false;
  o.own_pages_only = true;
  return o;
}

void place_main_window(shell::App& app, const std::shared_ptr<shell::Window>& window) {
  auto monitor = app.primary_monitor();
  if (!monitor || !*monitor) return;
  // A scale of zero or less counts as 1, which keeps the divisions finite. A 2560 x 1440 monitor
  // at scale 2 gives 1280 x 720, so the top edge lands at 720 - 270 - 70 = 380.
  const double scale = (*monitor)->scale_factor > 0 ? (*monitor)->scale_factor : 1.0;
  const double width = (*monitor)->size.width / scale;
  const double height = (*monitor)->size.height / scale;
  (void)window->set_inner_size({width, kMainHeight});
  // 70 px above the strip leave room for the frame and the task bar.
  (void)window->set_outer_position({-7, height - kMainHeight - 70});
  (void)window->set_always_on_top(true);
  keep_main_on_top(window);
}

void keep_main_on_top(const std::shared_ptr<shell::Window>& window) {
  // A strong pointer in the window's own handler would form a cycle and keep the window alive.
  std::weak_ptr<shell::Window> weak = window;
  window->on_window_event([weak](const shell::WindowEvent& event) {
    if (event.kind != shell::WindowEvent::Kind::Resized && event.kind != shell::WindowEvent::Kind::Moved) return;
    auto w = weak.lock();
    if (!w) return;
    auto maximized = w->is_maximized();
    // When the maximised state cannot be read, the current setting stays.
    if (maximized) (void)w->set_always_on_top(!*maximized);
  });
}

}  // namespace pelnara::boot
