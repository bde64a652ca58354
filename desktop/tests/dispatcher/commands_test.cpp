// The application, window and global settings commands as pages call them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>

#include "app/state.hpp"
#include "dispatcher/dispatcher.hpp"
#include "pelnara/base/file_io.hpp"
#include "pelnara/testing/temp_folder.hpp"
#include "settings/commands.hpp"
#include "settings/global_settings.hpp"
#include "test_support.hpp"
#include "windows/commands.hpp"
#include "windows/geometry.hpp"

namespace pelnara::testing {
namespace {

using shell::HeadlessApp;
using windows::DesktopWindows;
using windows::TopLevelWindow;

// A desktop of listed windows; records the moves.
class FakeDesktop : public DesktopWindows {
 public:
  // Visited in this order, which matters because the layout command takes the first match.
  std::vector<TopLevelWindow> windows;
  bool list_fails_after = false;  // the list ends with a failure
  // One entry per move_resize call: id, x, y, width, height.
  std::vector<std::array<int, 5>> moves;
  shell::PhysicalSize screen{1920, 1080};

  // A visitor that returns false ends the walk as a success, even with list_fails_after set,
  // because the failure is reported only once the whole list has been visited. That lets a test
  // tell "found before the list broke" from "broke without a find".
  tl::expected<void, std::string> enumerate(const std::function<bool(const TopLevelWindow&)>& visit) override {
    for (const auto& w : windows) {
      if (!visit(w)) return {};
    }
    if (list_fails_after) return tl::unexpected<std::string>("lost");
    return {};
  }
  shell::PhysicalSize primary_screen_size() override { return screen; }
  bool move_resize(std::uint64_t id, int x, int y, int w, int h) override {
    moves.push_back({int(id), x, y, w, h});
    return false;  // refused moves still count as found
  }
};

// An app with the window and settings commands, whose state objects the test holds too. Because
// they are shared, a test can change them after the start and the next command sees the change.
// The desktop opener captures this, so a Harness has to stay at one address and must not be moved.
struct Harness {
  std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
  std::shared_ptr<app::ExportState> exports = std::make_shared<app::ExportState>();
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  // Read each time a command opens the desktop, not when the Harness is built, so a test may
  // switch it off afterwards.
  bool desktop_opens = true;
  std::unique_ptr<HeadlessApp> app;
  // Ids from ask() count up from 100; messages posted by hand use 1 and 900 to stay clear of them.
  std::uint64_t next_id = 100;

  Harness() {
    dispatcher::Registry registry;
    windows::register_commands(registry, [this]() -> tl::expected<std::unique_ptr<DesktopWindows>, std::string> {
      if (!desktop_opens) return tl::unexpected<std::string>("no X display");
      // Hands out a view of the shared fake.
      struct View : DesktopWindows {
        // The command owns and drops its view, while the shared fake lives on, so the recorded
        // moves can still be read after the call.
        std::shared_ptr<FakeDesktop> d;
        tl::expected<void, std::string> enumerate(const std::function<bool(const TopLevelWindow&)>& v) override {
          return d->enumerate(v);
        }
        shell::PhysicalSize primary_screen_size() override { return d->primary_screen_size(); }
        bool move_resize(std::uint64_t id, int x, int y, int w, int h) override {
          return d->move_resize(id, x, y, w, h);
        }
      };
      auto view = std::make_unique<View>();
      view->d = desktop;
      return std::unique_ptr<DesktopWindows>(std::move(view));
    });
    settings::register_commands(registry);
    shell::AppBuilder builder;
    // The state has to be handed to the builder before the app starts from it; the Harness keeps
    // its own pointers to the same objects.
    builder.manage(state);
    builder.manage(exports);
    app = started_command_app(std::move(registry), std::move(builder));
  }

  // One call from a window; its answer.
  shell::PageDelivery ask(const std::string& label, const std::string& cmd, Json args = Json::object()) {
    std::uint64_t id = next_id++;
    app->page_message(label, call(id, cmd, std::move(args)));
    app->settle();
    // Matching by id skips answers to earlier calls from the same window. If none matches, the
    // throw below fails the test, so ask() does not suit a command that closes its own caller.
    for (const auto& d : replies(*app, label)) {
      if (d.id == id) return d;
    }
    throw std::runtime_error("no answer to " + cmd);
  }

  // Opens with the product name as title, so a title change by a command can be seen. A label that
  // cannot be created throws, since the rest of the test would depend on it.
  void open(const std::string& label) {
    shell::WindowOptions options;
    options.label = label;
    options.title = "Pelnara Studio";
    if (!app->create_window(options)) throw std::runtime_error("window");
  }

  // Counts matching events since the app started, not since the last look. Each comparison adds 0
  // or 1, and a delivery without an "event" key reads as an empty name and does not match.
  int events(const std::string& label, const std::string& name) {
    int n = 0;
    for (const auto& d : app->deliveries(label)) {
      n += d.kind == shell::PageDelivery::Kind::Event && d.value.value("event", "") == name;
    }
    return n;
  }
};

// The title commands follow the window labelled main, whichever window calls them. The steps go
// through its absence, its presence and its absence again after closing.
TEST(AppCommands, VersionAndTitle) {
  Harness h;
  EXPECT_EQ(h.ask("splashscreen", "get_app_version").value, "13.7.1");
  // Only the splash window: the product name, and an update changes nothing.
  EXPECT_EQ(h.ask("splashscreen", "get_title").value, "Pelnara Studio");
  auto updated = h.ask("splashscreen", "update_title", {{"newTitle", "Album 7"}});
  EXPECT_TRUE(updated.ok);
  EXPECT_EQ(updated.value, nullptr);
  // The update was answered with success and null, yet the calling window keeps its own title.
  EXPECT_EQ(h.app->window_state("splashscreen")->options.title, "Pelnara Studio");

  h.open("main");
  h.ask("splashscreen", "update_title", {{"newTitle", "Album 7"}});
  EXPECT_EQ(h.app->window_state("main")->options.title, "Album 7");
  EXPECT_EQ(h.ask("splashscreen", "get_title").value, "Album 7");
  h.app->user_close("main");
  // The close has to be carried out before the title is asked for again, or main might still be
  // there to answer for.
  h.app->settle();
  EXPECT_EQ(h.ask("splashscreen", "get_title").value, "Pelnara Studio");
}

// Closing one window must leave the others and the app running; only exit_app requests the exit,
// with code 0.
TEST(AppCommands, ExitAndCloseTheCallingWindow) {
  Harness h;
  h.open("settings");
  std::vector<shell::WindowEvent::Kind> seen;
  h.app->window("settings")->on_window_event([&](const shell::WindowEvent& e) { seen.push_back(e.kind); });
  // The window is gone before its answer could reach it.
  h.app->page_message("settings", call(1, "close_current_window"));
  h.app->settle();
  EXPECT_EQ(h.app->window("settings"), nullptr);
  EXPECT_NE(h.app->window("splashscreen"), nullptr);
  // Its own close handlers ran, as for a user's close.
  EXPECT_EQ(seen, (std::vector<shell::WindowEvent::Kind>{shell::WindowEvent::Kind::CloseRequested,
                                                         shell::WindowEvent::Kind::Destroyed}));
  // Checked before exit_app is called, so that closing the settings window is shown not to request
  // an exit by itself.
  EXPECT_FALSE(h.app->exit_requested());
  h.ask("splashscreen", "exit_app");
  EXPECT_TRUE(h.app->exit_requested());
  EXPECT_EQ(h.app->exit_code(), 0);
}

TEST(AppCommands, ResizePlacesTheWindowAboveTheScreenBottom) {
  Harness h;
  h.app->set_primary_monitor(shell::Monitor{"screen", {0, 0}, {1920, 1080}, 1.0});
  h.open("main");
  // With scale 1.0, x = (1920 - 1200) / 2 - 7 = 353 and y = 1080 - 95 - 70 = 915. A height of 95
  // is still compact, so the window also loses resizing and maximising.
  EXPECT_EQ(h.ask("main", "resize_window_command", {{"width", 1200}, {"height", 95}}).value, nullptr);
  auto s = *h.app->window_state("main");
  EXPECT_EQ(s.options.width, 1200);
  EXPECT_EQ(s.options.height, 95);
  EXPECT_EQ(s.outer_position.x, 353);
  EXPECT_EQ(s.outer_position.y, 915);
  EXPECT_FALSE(s.options.maximizable);
  EXPECT_FALSE(s.options.resizable);

  // One more than the compact limit of 95: both abilities come back, so the command has to set
  // them each time and not just clear them.
  h.ask("main", "resize_window_command", {{"width", 1920}, {"height", 96}});
  s = *h.app->window_state("main");
  EXPECT_TRUE(s.options.maximizable);
  EXPECT_TRUE(s.options.resizable);

  // A text where a number is declared: refused, nothing moves.
  auto refused = h.ask("main", "resize_window_command", {{"width", 800}, {"height", "270"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.value.get<std::string>().find("`height`"), std::string::npos);
  // The width of 800 was valid by itself; still finding 1920 shows that a refused call applies
  // none of its arguments.
  EXPECT_EQ(h.app->window_state("main")->options.width, 1920);

  // No primary screen: nothing changes, the answer is still null.
  h.app->set_primary_monitor(std::nullopt);
  auto blind = h.ask("main", "resize_window_command", {{"width", 1200}, {"height", 95}});
  EXPECT_TRUE(blind.ok);
  EXPECT_EQ(h.app->window_state("main")->options.width, 1920);
  // Height 95 would have made the window compact, so staying resizable shows that the flags too
  // are left alone without a screen.
  EXPECT_TRUE(h.app->window_state("main")->options.resizable);
}

// Checks the placement arithmetic directly, without an app. Monitor sizes are physical pixels,
// while width, height and the resulting position are logical, so the screen is divided by its
// scale factor first.
TEST(Geometry, PlacementWithFractionalScaleFactors) {
  struct Row {
    shell::Monitor screen;
    double width, height, x, y;
  };
  // Worked for the third row: 1920 / 1.25 = 1536 and 1080 / 1.25 = 864, so x = (1536 - 1536) / 2 -
  // 7 = -7 and y = 864 - 270 - 70 = 524. A window as wide as the screen therefore starts left of
  // its edge. The last row is written as a formula because 2560 / 1.75 has no short decimal form.
  const std::vector<Row> rows = {
      {{"", {0, 0}, {1920, 1080}, 1.0}, 1200, 95, 353, 915},
      {{"", {0, 0}, {1920, 1080}, 1.5}, 1200, 95, 33, 555},
      {{"", {0, 0}, {1920, 1080}, 1.25}, 1536, 270, -7, 524},
      {{"", {0, 0}, {2560, 1440}, 1.75}, 1200, 95, (2560 / 1.75 - 1200) * 0.5 - 7, 1440 / 1.75 - 165},
  };
  for (const auto& r : rows) {
    auto p = windows::resize_placement(r.screen, r.width, r.height);
    // DOUBLE_EQ allows for the last-digit rounding of the division; the scale factor in the
    // message tells which row failed.
    EXPECT_DOUBLE_EQ(p.x, r.x) << r.screen.scale_factor;
    EXPECT_DOUBLE_EQ(p.y, r.y) << r.screen.scale_factor;
  }
  // The limit is inclusive and heights are fractional: 95 is compact, 95.5 already is not.
  EXPECT_TRUE(windows::is_compact(95));
  EXPECT_FALSE(windows::is_compact(95.5));
}

TEST(AppCommands, BackendStatusCachedDataAndExportQueue) {
  Harness h;
  EXPECT_EQ(h.ask("splashscreen", "check_backend_status").value, false);
  // Setting the port is the only change between the two answers, so the status depends on a port
  // being recorded.
  h.state->engine_port.set(47321);
  EXPECT_EQ(h.ask("splashscreen", "check_backend_status").value, true);

  // Both caches start unset, and asking then is a failed call with a text, not a null answer.
  for (const char* cmd : {"get_cached_sizes", "get_user_details"}) {
    auto none = h.ask("splashscreen", cmd);
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.value, "No cached data available");
  }
  // Three levels of braces give an array holding one object; two would give the object itself.
  Json sizes = {{{"Size", "12x36"}}};
  h.state->cached_sizes.set(sizes);
  h.state->user_profile.set(Json{{"first_name", "Ana"}, {"role", "admin"}});
  EXPECT_EQ(h.ask("splashscreen", "get_cached_sizes").value, sizes);
  EXPECT_EQ(h.ask("splashscreen", "get_user_details").value["first_name"], "Ana");

  // Unlike the caches above, an unset export queue is a normal answer of null.
  EXPECT_EQ(h.ask("splashscreen", "get_export_data").value, nullptr);
  Json queue = {{{"sheet", 1}}};
  h.exports->queue.set(queue);
  EXPECT_EQ(h.ask("splashscreen", "get_export_data").value, queue);
  EXPECT_EQ(h.ask("splashscreen", "get_export_data").value, queue) << "reading does not consume";
}

// Each row gives the desktop's windows, whether listing them ends in a failure, and the expected
// answer and moves. The last case, a desktop that cannot be opened, gives the same text as a
// failed listing.
TEST(PhotoshopLayout, FindsTheFirstVisibleEditorWindow) {
  struct Row {
    std::vector<TopLevelWindow> windows;
    bool list_fails;
    bool ok;
    std::string answer;
    std::vector<std::array<int, 5>> moves;
  };
  // The editor gets the full screen width and the height the app leaves free: 1080 - 340 = 740. Of
  // two matching windows only the first is moved. A hidden window does not count, and the match is
  // case-sensitive. A failed listing matters only if nothing was found before it, as the last two
  // rows show.
  const std::vector<Row> rows = {
      {{{1, "Files", true}, {2, "Untitled-1 @ 100% - Adobe Photoshop 2024", true}, {3, "Adobe Photoshop", true}},
       false,
       true,
       "Photoshop found and resized!",
       {{2, 0, 0, 1920, 740}}},
      {{{1, "Adobe Photoshop 2024", false}, {2, "", true}},
       false,
       false,
       "Photoshop is not running or not visible.",
       {}},
      {{{1, "adobe photoshop", true}}, false, false, "Photoshop is not running or not visible.", {}},
      {{{1, "Files", true}}, true, false, "System error while scanning windows.", {}},
      {{{1, "Adobe Photoshop", true}}, true, true, "Photoshop found and resized!", {{1, 0, 0, 1920, 740}}},
  };
  for (const auto& r : rows) {
    // A fresh Harness per row, so moves starts empty and holds only this row's calls.
    Harness h;
    h.desktop->windows = r.windows;
    h.desktop->list_fails_after = r.list_fails;
    auto answer = h.ask("splashscreen", "setup_photoshop_layout", {{"appHeight", 340}});
    EXPECT_EQ(answer.ok, r.ok);
    EXPECT_EQ(answer.value, r.answer);
    EXPECT_EQ(h.desktop->moves, r.moves);
  }
  Harness h;
  h.desktop_opens = false;
  EXPECT_EQ(h.ask("splashscreen", "setup_photoshop_layout", {{"appHeight", 340}}).value,
            "System error while scanning windows.");
}

TEST(PhotoshopLayout, TitlesAreReadAsAt511Utf16Units) {
  std::string long_title(600, 'a');
  // 600 plain letters are 600 units, of which the first 511 are kept.
  EXPECT_EQ(windows::title_as_read(long_title).size(), 511u);
  // A pair cut after its first half reads as a replacement character.
  std::string cut = std::string(510, 'a') + "\xF0\x9F\x93\xB7";
  EXPECT_EQ(windows::title_as_read(cut), std::string(510, 'a') + "\xEF\xBF\xBD");
  // With one letter less, the pair takes units 510 and 511 and survives whole; only the tail is
  // dropped.
  std::string fits = std::string(509, 'a') + "\xF0\x9F\x93\xB7" + "tail";
  EXPECT_EQ(windows::title_as_read(fits), std::string(509, 'a') + "\xF0\x9F\x93\xB7");
  // A byte that is not valid UTF-8 turns into one replacement character and the text after it is
  // kept.
  EXPECT_EQ(windows::title_as_read("Adobe\xFF Photoshop"), "Adobe\xEF\xBF\xBD Photoshop");
  // The mark past the cut is not seen.
  FakeDesktop d;
  bool found = false;
  // 511 spaces use up the whole limit, so the product name lies just past it. The probe returns
  // true to ask for the next window, as enumerate() stops on false.
  EXPECT_TRUE(windows::photoshop_window_probe(d, {1, std::string(511, ' ') + "Adobe Photoshop", true}, 340, found));
  EXPECT_FALSE(found);
}

// --- global settings ---

std::string read(const std::filesystem::path& p) { return *base::read_file(p); }
// Creates the parent folders and replaces any earlier content. Binary mode keeps the bytes exactly
// as given, which the rows with odd encodings rely on.
void write(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// The stored document is returned whole or not at all. A missing file, and any content that is not
// exactly one JSON document, gives the default with empty paths and hotkeys.
TEST(GlobalSettings, ReadsTheStoredDocumentOrTheDefault) {
  TempAppData data;
  Harness h;
  auto file = data.app_folder() / "pelnaraSettings";
  const Json fallback = {{"paths", Json::object()}, {"hotkeys", Json::object()}};
  EXPECT_EQ(h.ask("splashscreen", "get_global_settings").value, fallback);
  // Valid JSON of any kind comes back as it is: the first row gets no hotkeys added, and an array
  // or null is not replaced. A leading byte order mark, a second document, a cut-off text, bad
  // UTF-8 and an empty file all fall back.
  const std::vector<std::pair<std::string, Json>> rows = {
      {R"({"paths":{"data_path":"/lib"}})", {{"paths", {{"data_path", "/lib"}}}}},
      {"[]", Json::array()},
      {"null", nullptr},
      {"\xEF\xBB\xBF{\"paths\":{}}", fallback},
      {"{} {}", fallback},
      {"{\"paths\":", fallback},
      {"\"\xFF\"", fallback},
      {"", fallback},
  };
  // The file changes under one running app, so these answers hold only if each call reads it anew.
  for (const auto& [content, expected] : rows) {
    write(file, content);
    EXPECT_EQ(h.ask("splashscreen", "get_global_settings").value, expected) << content;
  }
}

TEST(GlobalSettings, SaveWritesCompactlyAndTellsEveryWindow) {
  TempAppData data;  // the program's folder does not exist yet
  Harness h;
  h.open("main");
  h.open("settings");
  // Each window has to register its own listener before the save. The same id can serve all three
  // because answers are collected per window.
  for (const char* label : {"splashscreen", "main", "settings"}) {
    h.app->page_message(label, call(900, "plugin:event|listen",
                                    {{"event", "refresh-selectors"}, {"target", {{"kind", "Any"}}}, {"handler", 5}}));
  }
  Json doc = {{"paths", {{"data_path", "/lib"}, {"psd_path", "/out"}, {"cutout_path", ""}}},
              {"options", {{"save_jpg", true}, {"smart_object", true}, {"btn_mode", false}}},
              {"size_option", {{"size", "12x36"}, {"resolution", "200"}}}};
  auto saved = h.ask("settings", "save_global_settings", {{"settings", doc}});
  EXPECT_EQ(saved.value, true);
  auto stored = read(data.app_folder() / "pelnaraSettings");
  // None of the document's own keys or strings holds a space or a line break, so finding one would
  // mean formatted output. Keep that so when extending doc.
  EXPECT_EQ(stored.find('\n'), std::string::npos);
  EXPECT_EQ(stored.find(' '), std::string::npos);
  // Read from another window than the one that saved, so the document is shared by the app, not
  // kept per window.
  EXPECT_EQ(h.ask("main", "get_global_settings").value, doc);
  for (const char* label : {"splashscreen", "main", "settings"})
    EXPECT_EQ(h.events(label, "refresh-selectors"), 1) << label;

  // A saved null is a document of its own: it is stored as the text null and read back as null,
  // not taken for a missing file that would give the default.
  EXPECT_EQ(h.ask("settings", "save_global_settings", {{"settings", nullptr}}).value, true);
  EXPECT_EQ(read(data.app_folder() / "pelnaraSettings"), "null");
  EXPECT_EQ(h.ask("main", "get_global_settings").value, nullptr);
}

// Two ways to make the write impossible, each in its own scope so that the first app and its
// temporary folder are gone before the next are made.
TEST(GlobalSettings, AFailedSaveAnswersFalseKeepsTheFileAndSendsNoEvent) {
  {
    TempAppData data;
    Harness h;
    h.app->page_message("splashscreen",
                        call(900, "plugin:event|listen",
                             {{"event", "refresh-selectors"}, {"target", {{"kind", "Any"}}}, {"handler", 5}}));
    // A folder with the settings file's name stands in the way of the file. The listener was
    // registered beforehand, so a count of zero means that no event was sent, not that nobody
    // listened.
    std::filesystem::create_directories(data.app_folder() / "pelnaraSettings");
    EXPECT_EQ(h.ask("splashscreen", "save_global_settings", {{"settings", Json::object()}}).value, false);
    EXPECT_EQ(h.events("splashscreen", "refresh-selectors"), 0);
  }
  {
    // An unwritable folder (a file where the program's folder should be).
    TempAppData data;
    write(data.root() / "placeholder", "");
    // With a plain file in the program folder's place, the folder can neither be created nor
    // entered.
    std::filesystem::rename(data.root() / "placeholder", data.app_folder());
    Harness h;
    EXPECT_EQ(h.ask("splashscreen", "save_global_settings", {{"settings", Json::object()}}).value, false);
  }
}

// The lock comes after the old document is written and before the app starts. Where neither kind
// of lock can be set, the test is skipped, since the save would then succeed.
TEST(GlobalSettings, AnUnwritableFolderKeepsTheOldDocumentWhole) {
  TempAppData data;
  auto folder = data.app_folder();
  write(folder / "pelnaraSettings", R"({"paths":{"a":1}})");
  // Read-only for a normal user; immutable (no new entries) for root.
  bool locked = ::geteuid() != 0 ? ::chmod(folder.c_str(), 0555) == 0 : TempFolder::set_immutable(folder, true);
  if (!locked) GTEST_SKIP() << "no way to make a folder unwritable here";
  Harness h;
  auto saved = h.ask("splashscreen", "save_global_settings", {{"settings", Json::object()}});
  // Unlocked before the checks, so the temporary folder can be removed at the end whatever they
  // find.
  if (::geteuid() != 0) ::chmod(folder.c_str(), 0755);
  else TempFolder::set_immutable(folder, false);
  EXPECT_EQ(saved.value, false);
  // A read-only folder blocks new entries, but the file in it could still be opened for writing.
  // The failure with the old text intact shows that a save needs a new entry in the folder and
  // does not overwrite the document in place.
  EXPECT_EQ(read(folder / "pelnaraSettings"), R"({"paths":{"a":1}})");
}

}  // namespace
}  // namespace pelnara::testing
