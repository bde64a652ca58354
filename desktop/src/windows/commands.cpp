/*
 * Binds the application and window commands to the dispatcher; a handler answers a JSON value or
 * an error text. The title commands address the window labelled "main", while closing and resizing
 * act on the window the call came from. Engine port, cached sizes, user profile and export queue
 * are read from state that the app manages. The layout command gets its desktop from the opener
 * given at registration, so it can run without a real one.
 */
#include "windows/commands.hpp"

#include "app/state.hpp"
#include "dispatcher/dispatcher.hpp"
#include "pelnara/base/result.hpp"
#include "windows/geometry.hpp"
#include "windows/secondary_windows.hpp"

namespace pelnara::windows {

namespace {

using dispatcher::Args;
using dispatcher::CommandContext;
using dispatcher::Json;
using dispatcher::Outcome;

constexpr const char* kMainWindow = "main";

// Answers null even when there is no main window or the title is refused, so the page cannot tell
// those cases from success.
Outcome update_title(const Args& args, const CommandContext& ctx) {
  if (auto main = ctx.app.window(kMainWindow)) (void)main->set_title(args.text("newTitle"));
  return nullptr;
}

Outcome get_title(const Args&, const CommandContext& ctx) {
  if (auto main = ctx.app.window(kMainWindow)) {
    if (auto title = main->title()) return *title;
  }
  // Reached when the main window is missing or its title cannot be read.
  return ctx.app.context().config.product_name;
}

Outcome close_current_window(const Args&, const CommandContext& ctx) {
  // As if the user closed it, so its own close handlers run.
  if (auto window = ctx.app.window(ctx.window_label)) (void)window->close();
  return nullptr;
}

Outcome resize_window_command(const Args& args, const CommandContext& ctx) {
  auto window = ctx.app.window(ctx.window_label);
  if (!window) return fail(kNotAWebviewWindow);
  auto screen = ctx.app.primary_monitor();
  // The query can fail, or succeed without finding a primary monitor. Either way the window stays
  // as it is and the answer is null, not an error.
  if (!screen || !*screen) return nullptr;
  // Logical units. On a 1920 by 1080 screen at scale 1, a size of 800 by 95 is placed at x = (1920
  // - 800) * 0.5 - 7 = 553 and y = 1080 - 95 - 70 = 915.
  double width = args.number("width"), height = args.number("height");
  // Every step is a request to the window system; a refused one does not
  // stop the others.
  (void)window->set_inner_size({width, height});
  (void)window->set_outer_position(resize_placement(**screen, width, height));
  // A height of 95 still locks the window and 96 unlocks it. Both flags are set in each call, so
  // growing out of the compact size makes the window resizable again.
  bool compact = is_compact(height);
  (void)window->set_maximizable(!compact);
  (void)window->set_resizable(!compact);
  return nullptr;
}

// Turns a Result without a value into a command answer: null on success, the error text otherwise.
Outcome answer_null(const Result<void>& done) {
  if (!done) return fail(done.error());
  return nullptr;
}

Outcome setup_layout(const DesktopOpener& open_desktop, const Args& args) {
  auto desktop = open_desktop();
  // The opener's own error is dropped for the fixed scan text, so a missing display and a failed
  // scan look the same to the page.
  if (!desktop) return fail(kLayoutScanFailed);
  auto answer = setup_photoshop_layout(**desktop, args.int32("appHeight"));
  if (!answer) return fail(answer.error());
  return *answer;
}

}  // namespace

void register_commands(dispatcher::Registry& registry, DesktopOpener open_desktop) {
  registry.add("get_app_version",
               [](const Args&, const CommandContext& ctx) -> Outcome { return ctx.app.context().config.version; });
  registry.add("update_title", update_title);
  registry.add("get_title", get_title);
  registry.add("exit_app", [](const Args&, const CommandContext& ctx) -> Outcome {
    ctx.app.exit(0);
    return nullptr;
  });
  registry.add("close_current_window", close_current_window);
  registry.add("resize_window_command", resize_window_command);
  registry.add("check_backend_status", [](const Args&, const CommandContext& ctx) -> Outcome {
    // True once a port other than 0 is stored; no connection is tried here.
    return ctx.app.state<app::AppState>()->engine_port.get() != 0;
  });
  registry.add("get_cached_sizes", [](const Args&, const CommandContext& ctx) -> Outcome {
    auto sizes = ctx.app.state<app::AppState>()->cached_sizes.get();
    // An empty cache is an error here and in get_user_details, whereas get_export_data answers
    // null when there is no queue.
    if (!sizes) return fail(kNoCachedData);
    return *sizes;
  });
  registry.add("get_user_details", [](const Args&, const CommandContext& ctx) -> Outcome {
    auto profile = ctx.app.state<app::AppState>()->user_profile.get();
    if (!profile) return fail(kNoCachedData);
    return *profile;
  });
  registry.add("get_export_data", [](const Args&, const CommandContext& ctx) -> Outcome {
    // A copy: the queue stays for the next read.
    auto queue = ctx.app.state<app::ExportState>()->queue.get();
    return queue ? *queue : Json(nullptr);
  });
  registry.add("open_settings_window",
               [](const Args&, const CommandContext& ctx) { return answer_null(open_settings_window(ctx.app)); });
  registry.add("open_export_window", [](const Args& args, const CommandContext& ctx) {
    return answer_null(open_export_window(ctx.app, args.json("queueData")));
  });
  registry.add("open_controls_window",
               [](const Args&, const CommandContext& ctx) { return answer_null(open_controls_window(ctx.app)); });
  // The handler outlives this call, so it takes ownership of the opener; each run of the command
  // opens a desktop of its own.
  registry.add("setup_photoshop_layout", [open = std::move(open_desktop)](const Args& args, const CommandContext&) {
    return setup_layout(open, args);
  });
}

}  // namespace pelnara::windows
