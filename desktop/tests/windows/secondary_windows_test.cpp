// The settings, album export and controls windows on the headless shell, as
// pages open them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/state.hpp"
#include "dispatcher/dispatcher.hpp"
#include "test_support.hpp"
#include "windows/commands.hpp"
#include "windows/secondary_windows.hpp"

namespace pelnara::testing {
namespace {

using shell::HeadlessApp;
using shell::HeadlessWindowState;

// A headless app with the window commands registered and the two states they work on. Starting it
// leaves only the splash screen open. Tests that need a main window call open_main themselves, and
// those about its absence leave it out.
struct Harness {
  std::unique_ptr<HeadlessApp> app;
  // Each ask takes a fresh id, so an answer can be matched to its own request.
  std::uint64_t next_id = 1;

  explicit Harness(shell::Monitor monitor = {"screen", {0, 0}, {1920, 1080}, 1.0}) {
    dispatcher::Registry registry;
    windows::register_commands(registry);
    shell::AppBuilder builder;
    builder.manage(std::make_shared<app::AppState>());
    builder.manage(std::make_shared<app::ExportState>());
    app = command_app(std::move(registry), std::move(builder), program_context());
    app->set_primary_monitor(monitor);
    app->start();
  }

  shell::PageDelivery ask(const std::string& label, const std::string& cmd, Json args = Json::object()) {
    return testing::ask(*app, label, next_id++, cmd, std::move(args));
  }

  // The main window with its outer top-left and inner width in logical units.
  void open_main(shell::LogicalPosition at = {0, 810}, double width = 1920) {
    // With the default position the window is a strip along the bottom of a 1920 x 1080 screen:
    // 810 + 270 = 1080.
    shell::WindowOptions main;
    main.label = "main";
    main.width = width;
    main.height = 270;
    main.position = at;
    main.always_on_top = true;
    ASSERT_TRUE(app->create_window(main));
  }

  // Returns a snapshot, so a test has to call it again after each action to see the change. A
  // missing window throws, which fails the test with the label in the message instead of reading
  // an empty optional.
  HeadlessWindowState state(const std::string& label) {
    auto s = app->window_state(label);
    if (!s) throw std::runtime_error("no window " + label);
    return *s;
  }
  bool exists(const std::string& label) { return app->window(label) != nullptr; }
  // Scripts evaluated in the window other than answers and events.
  std::vector<std::string> evaluated(const std::string& label) {
    // Answers and events also arrive as deliveries, so they are filtered out by kind. What remains
    // shows whether the bridge was evaluated, and how often.
    std::vector<std::string> out;
    for (const auto& d : app->deliveries(label)) {
      if (d.kind == shell::PageDelivery::Kind::Script) out.push_back(d.script);
    }
    return out;
  }
  std::string bridge() { return std::string(app->context().assets->plain_bridge()); }
};

// What the settings, export and controls windows have in common: owned by main, kept on top and
// fixed in size. Whether main is disabled meanwhile differs between them, so each test checks that
// itself.
void expect_owned_palette(const HeadlessWindowState& s) {
  EXPECT_EQ(s.options.owner, std::optional<std::string>("main"));
  EXPECT_TRUE(s.options.always_on_top);
  EXPECT_FALSE(s.options.resizable);
  EXPECT_FALSE(s.options.maximizable);
  EXPECT_FALSE(s.options.minimizable);
}

// Walks the settings window through opening, opening again, and both ways of closing. Main must be
// disabled exactly while the window exists, and must get the focus back each time it goes.
TEST(SettingsWindow, OneWindowHowEverOftenOpenedWithTheMainWindowDisabledMeanwhile) {
  Harness h;
  h.open_main();
  ASSERT_TRUE(h.ask("main", "open_settings_window").ok);
  // This snapshot tells the options the window was built with apart from its present state:
  // options.visible stays false while visible has become true.
  auto settings = h.state("settings");
  EXPECT_EQ(settings.options.url, "windows/settings.html");
  EXPECT_EQ(settings.options.title, "Settings - Pelnara Studio");
  EXPECT_EQ(settings.options.width, 680);
  EXPECT_EQ(settings.options.height, 700);
  EXPECT_TRUE(settings.options.center);
  EXPECT_TRUE(settings.options.transparent);
  EXPECT_FALSE(settings.options.visible);  // built hidden, then shown
  EXPECT_TRUE(settings.visible);
  EXPECT_TRUE(settings.focused);
  expect_owned_palette(settings);
  EXPECT_FALSE(h.state("main").options.enabled);
  EXPECT_FALSE(h.state("main").focused);

  // Again from the main page and from the settings page itself (as it does
  // once rendered): shown and focused, nothing built, main still disabled.
  (void)h.app->window("settings")->hide();
  // The window was hidden just before, so the first round can only pass if the command shows it
  // again. The second round covers the call from the settings page itself, which must not disturb
  // main's disabled state.
  for (const char* caller : {"main", "settings"}) {
    auto again = h.ask(caller, "open_settings_window");
    EXPECT_TRUE(again.ok) << caller;
    EXPECT_EQ(again.value, nullptr);
    EXPECT_TRUE(h.state("settings").visible);
    EXPECT_TRUE(h.state("settings").focused);
    EXPECT_FALSE(h.state("main").options.enabled);
  }
  EXPECT_EQ(h.evaluated("settings"), std::vector<std::string>{h.bridge()}) << "run once, in the new window";

  // The title-bar close and the page's own close_current_window alike.
  h.app->user_close("settings");
  h.app->settle();
  EXPECT_FALSE(h.exists("settings"));
  EXPECT_TRUE(h.state("main").options.enabled);
  EXPECT_TRUE(h.state("main").focused);

  // Opening after a close has to build a new window and disable main once more, so nothing may be
  // left over from the first round.
  ASSERT_TRUE(h.ask("main", "open_settings_window").ok);
  EXPECT_FALSE(h.state("main").options.enabled);
  // The window goes before its answer could reach it.
  h.app->page_message("settings", call(50, "close_current_window"));
  h.app->settle();
  EXPECT_FALSE(h.exists("settings"));
  EXPECT_TRUE(h.state("main").options.enabled);
  EXPECT_TRUE(h.state("main").focused);
}

// Calls that overlap (a double click, the settings page's own call while the
// main page asks again) build one window, and none of them lets the main
// window take input while it is open.
TEST(SettingsWindow, OverlappingOpenersBuildOneWindowAndKeepTheMainWindowDisabled) {
  struct Case {
    const char* cmd;
    const char* label;
  };
  for (const auto& c : {Case{"open_settings_window", "settings"}, Case{"open_export_window", "exporter"}}) {
    for (int round = 0; round < 5; ++round) {
      Harness h;
      h.open_main();
      const Json args =
          std::string(c.cmd) == "open_export_window" ? Json{{"queueData", Json::array()}} : Json::object();
      for (std::uint64_t id = 1; id <= 3; ++id) h.app->page_message("main", call(id, c.cmd, args));
      h.app->settle();
      auto answers = replies(*h.app, "main");
      ASSERT_EQ(answers.size(), 3u) << c.cmd;
      for (const auto& a : answers) EXPECT_TRUE(a.ok) << c.cmd << " " << a.value.dump();
      EXPECT_TRUE(h.exists(c.label)) << c.cmd;
      EXPECT_FALSE(h.state("main").options.enabled) << c.cmd << " round " << round;
      EXPECT_EQ(h.evaluated(c.label).size(), 1u) << c.cmd;

      h.app->user_close(c.label);
      h.app->settle();
      EXPECT_TRUE(h.state("main").options.enabled) << c.cmd;
    }
  }
}

// No main window is opened here, so the openers have no owner for their windows. The error must
// reach the page as plain text.
TEST(SettingsWindow, EveryOpenerFailsWithoutTheMainWindow) {
  Harness h;
  for (const char* cmd : {"open_settings_window", "open_controls_window"}) {
    auto answer = h.ask("splashscreen", cmd);
    EXPECT_FALSE(answer.ok) << cmd;
    EXPECT_EQ(answer.value, "Main window not found") << cmd;
  }
  // A refused open leaves no half-built window behind.
  EXPECT_EQ(h.app->window_labels(), std::vector<std::string>{"splashscreen"});
}

// Code from a place nobody vetted must not run in a window that may call
// every command: only the bridge compiled into the program is evaluated.
TEST(SettingsWindow, OnlyTheCompiledInBridgeRunsNeverAFileOfTheWorkingFolder) {
  TempFolder folder;
  std::filesystem::create_directories(folder.path() / "src");
  std::filesystem::create_directories(folder.path() / "run");
  // Seen from the run folder this file is ../src/bridge.js, where a lookup relative to the working
  // folder could find it.
  std::ofstream(folder.path() / "src" / "bridge.js") << "window.__planted = 'from the working folder';";
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(folder.path() / "run");
  // Restores the working folder even when an assertion leaves the test early. It is declared after
  // the temporary folder and so destroyed before it, which means the process has left that folder
  // by the time its object goes away.
  struct Back {
    std::filesystem::path to;
    ~Back() { std::filesystem::current_path(to); }
  } back{cwd};

  Harness h;
  h.open_main();
  // If the bridge were empty, the comparisons below would say nothing about which script ran.
  ASSERT_FALSE(h.bridge().empty());
  ASSERT_TRUE(h.ask("main", "open_settings_window").ok);
  ASSERT_TRUE(h.ask("main", "open_export_window", {{"queueData", Json::array()}}).ok);
  for (const char* label : {"settings", "exporter"}) {
    EXPECT_EQ(h.evaluated(label), std::vector<std::string>{h.bridge()}) << label;
  }
}

// Follows the queue apart from the window: it is stored before the main window is looked up,
// replaced by a later open, and still there after the close.
TEST(ExportWindow, TheQueueIsKeptEvenWhenOpeningFailsAndReplacedWhileTheWindowIsOpen) {
  Harness h;
  const Json first = Json::array({{{"id", 1}, {"sheetNumber", 1}, {"shouldExport", true}}});
  auto failed = h.ask("splashscreen", "open_export_window", {{"queueData", first}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "Main window not found");
  // The open failed, yet the queue it brought can be read back, so storing it does not depend on
  // the window.
  EXPECT_EQ(h.ask("splashscreen", "get_export_data").value, first);

  h.open_main();
  ASSERT_TRUE(h.ask("main", "open_export_window", {{"queueData", first}}).ok);
  auto exporter = h.state("exporter");
  EXPECT_EQ(exporter.options.url, "windows/albumExport.html");
  EXPECT_EQ(exporter.options.title, "Album Export - Pelnara Studio");
  EXPECT_EQ(exporter.options.width, 450);
  EXPECT_EQ(exporter.options.height, 450);
  EXPECT_FALSE(exporter.options.transparent);
  EXPECT_TRUE(exporter.options.center);
  expect_owned_palette(exporter);
  EXPECT_FALSE(h.state("main").options.enabled);

  const Json second = Json::array({{{"id", 2}}});
  ASSERT_TRUE(h.ask("main", "open_export_window", {{"queueData", second}}).ok);
  EXPECT_EQ(h.evaluated("exporter").size(), 1u) << "nothing built or evaluated again";
  // Asked twice on purpose: reading the queue must not empty it, since a page may load its data
  // more than once.
  EXPECT_EQ(h.ask("exporter", "get_export_data").value, second);
  EXPECT_EQ(h.ask("exporter", "get_export_data").value, second);

  h.app->user_close("exporter");
  h.app->settle();
  EXPECT_TRUE(h.state("main").options.enabled);
  EXPECT_TRUE(h.state("main").focused);
  EXPECT_EQ(h.ask("main", "get_export_data").value, second) << "closing does not clear the queue";
}

TEST(ControlsWindow, PlacedAboveTheRightEndOfTheMainWindow) {
  struct Case {
    shell::PhysicalPosition outer;
    int inner_width;
    double scale;
    double x, y;
  };
  // The expected values are in logical units: position and width are divided by the scale, then x
  // is 300 left of the right end and y is 485 above the top. The second case gives -10 / 1.5 +
  // 2880 / 1.5 - 300 = 1613.33 and 1215 / 1.5 - 485 = 325. The third gives 50 + 400 - 300 = 150
  // and 0 - 485 = -485, so a palette above the screen's top edge is not pulled back.
  for (const auto& c : {Case{{0, 810}, 1920, 1.0, 1620, 325}, Case{{-10, 1215}, 2880, 1.5, 1613.0 + 1.0 / 3, 325},
                        Case{{100, 0}, 800, 2.0, 150, -485}}) {
    auto at = windows::controls_placement(c.outer, {c.inner_width, 270}, c.scale);
    EXPECT_DOUBLE_EQ(at.x, c.x) << c.outer.x << "," << c.outer.y;
    EXPECT_DOUBLE_EQ(at.y, c.y) << c.outer.x << "," << c.outer.y;
  }

  // The same placement through the whole command, at scales 1.0 and 1.5. The results are compared
  // with a small tolerance because -10 / 1.5 has no exact binary form.
  for (double scale : {1.0, 1.5}) {
    Harness h({"screen", {0, 0}, {2880, 1620}, scale});
    // Physical (0, 810) and (-10, 1215), inner widths 1920 and 2880.
    h.open_main({scale == 1.0 ? 0.0 : -10 / 1.5, 810}, 1920);
    ASSERT_TRUE(h.ask("main", "open_controls_window").ok);
    auto controls = h.state("controls");
    ASSERT_TRUE(controls.options.position);
    EXPECT_NEAR(controls.options.position->x, scale == 1.0 ? 1620 : 1613.0 + 1.0 / 3, 1e-9);
    EXPECT_NEAR(controls.options.position->y, 325, 1e-9);
  }
}

// Unlike the settings and export windows, this palette leaves main enabled, and a second open is
// an error rather than a refocus.
TEST(ControlsWindow, LeavesTheMainWindowUsableRefusesASecondAndFocusesMainOnClose) {
  Harness h;
  h.open_main();
  ASSERT_TRUE(h.ask("main", "open_controls_window").ok);
  auto controls = h.state("controls");
  EXPECT_EQ(controls.options.url, "windows/controls.html");
  EXPECT_EQ(controls.options.title, "Pelnara-Edit Zone\n    ");
  EXPECT_EQ(controls.options.width, 280);
  EXPECT_EQ(controls.options.height, 450);
  EXPECT_TRUE(controls.options.transparent);
  EXPECT_FALSE(controls.options.center);
  expect_owned_palette(controls);
  EXPECT_TRUE(controls.visible);
  EXPECT_TRUE(controls.focused);
  EXPECT_TRUE(h.evaluated("controls").empty()) << "no bridge for the palette";
  EXPECT_TRUE(h.state("main").options.enabled);

  auto second = h.ask("main", "open_controls_window");
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.value, "a window with label `controls` already exists");
  EXPECT_TRUE(h.exists("controls"));

  h.app->user_close("controls");
  h.app->settle();
  // Main was never disabled here, so what the close has to bring back is the focus.
  EXPECT_TRUE(h.state("main").options.enabled);
  EXPECT_TRUE(h.state("main").focused);
}

TEST(ControlsWindow, FollowsTheMainWindowsStateEvent) {
  Harness h;
  h.open_main();
  ASSERT_TRUE(h.ask("main", "open_controls_window").ok);
  struct Step {
    Json payload;
    bool minimized;
  };
  // The state comes either as bare text or inside an object, and both forms must work. The steps
  // build on each other: "maximized" follows "minimized" and leaves the palette minimized, so that
  // state alone does not restore it, while the focus report after it does.
  for (const auto& step : {Step{"minimized", true}, Step{{{"state", "restored"}}, false}, Step{"minimized", true},
                           Step{"maximized", true}, Step{{{"focused", true}}, false}}) {
    h.app->emit_to("main", shell::kWindowStateEvent, step.payload);
    h.app->settle();
    EXPECT_EQ(h.state("controls").minimized, step.minimized) << step.payload.dump();
  }
  // Heard only on the main window's target.
  h.app->emit_to("splashscreen", shell::kWindowStateEvent, "minimized");
  h.app->settle();
  // The last step left the palette restored, so a listener that also heard the splash screen's
  // event would show up here as minimized.
  EXPECT_FALSE(h.state("controls").minimized);

  // After the palette has closed the listener stays and its steps fail quietly.
  h.app->user_close("controls");
  h.app->emit_to("main", shell::kWindowStateEvent, "minimized");
  h.app->settle();
  // The listener from the first palette is still registered at this point, and it must not get in
  // the way of a new window under the same label.
  EXPECT_TRUE(h.ask("main", "open_controls_window").ok);
}

}  // namespace
}  // namespace pelnara::testing
