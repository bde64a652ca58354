// universal_dialog and select_folder on the headless shell, with the dialogs
// answered by a scripted presenter.
#include <gtest/gtest.h>

#include "app/state.hpp"
#include "dialog_api/commands.hpp"
#include "dispatcher/dispatcher.hpp"
#include "pelnara/testing/scoped_env.hpp"
#include "test_support.hpp"

namespace pelnara::testing {
namespace {

using shell::FileDialogRequest;
using Kind = FileDialogRequest::Kind;

// One app with scripted dialogs. The base supplies the answer to give next, the list of dialogs
// shown and the main window's on-top state, so a test sets next, sends a command through ask() and
// then inspects shown.
struct Harness : ScriptedDialogs {
  // Declared before app and therefore destroyed after it, so the changed environment outlasts the
  // app.
  ScopedEnv env;
  std::unique_ptr<shell::HeadlessApp> app;
  std::uint64_t next_id = 1;

  Harness() {
    // Cleared before the app is built, so that a value in the surrounding environment cannot
    // influence the run.
    env.unset("PELNARA_DIALOG_PROGRAM");
    dispatcher::Registry registry;
    dialog_api::register_commands(registry);
    shell::AppBuilder builder;
    builder.manage(std::make_shared<app::AppState>());
    // Registry and builder are moved away here, so the commands and the state must already be in
    // them. The scripted answers are attached next, before the app starts.
    app = command_app(std::move(registry), std::move(builder));
    answer_dialogs_of(*app);
    app->start();
  }

  // Sends a command as the main window under a fresh request id and returns its reply. The inner
  // call is qualified because the plain name would find this member and not the free function.
  shell::PageDelivery ask(const std::string& cmd, Json args = Json::object()) {
    return testing::ask(*app, "main", next_id++, cmd, std::move(args));
  }
};

using Filters = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Turns the filters into plain pairs, which compare with ==, and keeps their order.
Filters filters_of(const FileDialogRequest& request) {
  Filters out;
  for (const auto& f : request.filters) out.emplace_back(f.name, f.extensions);
  return out;
}

TEST(UniversalDialog, FiltersAndAnswersByMode) {
  // The filter expected whenever no extensions are given. A filterName is then ignored: "Front
  // Cover" without extensions still shows "Images".
  const Filters images = {{"Images", {"jpg", "jpeg", "png", "webp", "psd", "raw"}}};
  struct Case {
    Json args;
    Kind kind;
    Filters filters;
    std::vector<std::filesystem::path> picked;
    Json answer;
  };
  // Given extensions are used under filterName, or under "Files" without one. Null counts as
  // absent, whereas an empty list still counts as given and makes a filter with no extensions.
  // Folder mode drops both. The answer is an array even for a single file, in the order picked.
  const std::vector<Case> cases = {
      {{{"mode", "singleFile"}, {"extensions", {"jpg", "png"}}},
       Kind::OpenFile,
       {{"Files", {"jpg", "png"}}},
       {"/photos/a.jpg"},
       Json::array({"/photos/a.jpg"})},
      {{{"mode", "singleFile"}, {"filterName", "Front Cover"}},
       Kind::OpenFile,
       images,
       {"/c.psd"},
       Json::array({"/c.psd"})},
      {{{"mode", "multipleFiles"}, {"filterName", "Inner Sheets"}, {"extensions", {"jpg"}}},
       Kind::OpenFiles,
       {{"Inner Sheets", {"jpg"}}},
       {"/s/2.jpg", "/s/1.jpg"},
       Json::array({"/s/2.jpg", "/s/1.jpg"})},
      {{{"mode", "multipleFiles"}, {"filterName", nullptr}, {"extensions", nullptr}},
       Kind::OpenFiles,
       images,
       {"/s/1.jpg"},
       Json::array({"/s/1.jpg"})},
      {{{"mode", "singleFile"}, {"filterName", "None"}, {"extensions", Json::array()}},
       Kind::OpenFile,
       {{"None", {}}},
       {"/x"},
       Json::array({"/x"})},
      {{{"mode", "folder"}, {"filterName", "Front Cover"}, {"extensions", {"jpg"}}},
       Kind::OpenFolder,
       {},
       {"/album"},
       Json::array({"/album"})},
  };
  for (const auto& c : cases) {
    // A fresh harness for each case keeps shown at one entry and the on-top state independent of
    // the case before.
    Harness h;
    h.open_main(true);
    h.next = c.picked;
    auto answer = h.ask("universal_dialog", c.args);
    ASSERT_TRUE(answer.ok) << c.args.dump() << " " << answer.value;
    EXPECT_EQ(answer.value, c.answer) << c.args.dump();
    ASSERT_EQ(h.shown.size(), 1u);
    EXPECT_EQ(h.shown[0].request.kind, c.kind) << c.args.dump();
    EXPECT_EQ(filters_of(h.shown[0].request), c.filters) << c.args.dump();
    EXPECT_FALSE(h.shown[0].request.owner) << "the plug-in's defaults: no owner";
    EXPECT_EQ(h.shown[0].main_on_top, std::optional<bool>(false)) << "lifted while the dialog is open";
    EXPECT_TRUE(h.main_on_top()) << "and set again afterwards";
  }
}

TEST(UniversalDialog, CancelAnswersNullInEveryMode) {
  for (const char* mode : {"singleFile", "multipleFiles", "folder"}) {
    Harness h;
    h.open_main(true);
    // No answer has been scripted, which the presenter treats as a cancelled dialog. The reply is
    // still a success, with null in place of an array.
    auto answer = h.ask("universal_dialog", {{"mode", mode}});
    ASSERT_TRUE(answer.ok) << mode;
    EXPECT_EQ(answer.value, nullptr) << mode;
    // Cancelling has to restore the on-top state just as a choice does.
    EXPECT_TRUE(h.main_on_top()) << mode;
  }
}

TEST(UniversalDialog, ModeNamesAreCaseSensitiveAndNothingIsTouched) {
  // Differences in case, a trailing space and an empty name are each refused; nothing is trimmed
  // or folded.
  for (const char* mode : {"SingleFile", "folder ", "FOLDER", "multiplefiles", ""}) {
    Harness h;
    h.open_main(true);
    auto answer = h.ask("universal_dialog", {{"mode", mode}});
    EXPECT_FALSE(answer.ok) << mode;
    EXPECT_EQ(answer.value, "invalid args `mode` for command `universal_dialog`: unknown variant `" +
                                std::string(mode) + "`, expected one of `singleFile`, `multipleFiles`, `folder`");
    // The mode is rejected before the window is touched, so no dialog appears and the on-top state
    // stays as it was.
    EXPECT_TRUE(h.shown.empty());
    EXPECT_TRUE(h.main_on_top());
  }
}

TEST(UniversalDialog, AMainWindowNotOnTopStaysSoAndNoMainWindowShowsNothing) {
  Harness h;
  // Calls the free function directly, because the harness's own ask() speaks for the main window,
  // which has not been opened yet.
  auto from_splash = testing::ask(*h.app, "splashscreen", 99, "universal_dialog", {{"mode", "singleFile"}});
  EXPECT_FALSE(from_splash.ok);
  EXPECT_EQ(from_splash.value, "Window not found");
  EXPECT_TRUE(h.shown.empty());

  h.open_main(false);
  h.next = std::vector<std::filesystem::path>{"/p.png"};
  EXPECT_EQ(h.ask("universal_dialog", {{"mode", "singleFile"}}).value, Json::array({"/p.png"}));
  ASSERT_EQ(h.shown.size(), 1u);
  EXPECT_EQ(h.shown[0].main_on_top, std::optional<bool>(false));
  // The earlier state is what gets restored, so a window that was not on top must not end up there
  // after the dialog.
  EXPECT_FALSE(h.main_on_top());
}

TEST(SelectFolder, AnswersThePathOrNullAndLeavesTheMainWindowAlone) {
  Harness h;
  h.open_main(true);
  h.next = std::vector<std::filesystem::path>{"/studio/albums"};
  auto chosen = h.ask("select_folder");
  ASSERT_TRUE(chosen.ok);
  // A plain string here, unlike the array that universal_dialog gives for a folder.
  EXPECT_EQ(chosen.value, "/studio/albums");
  // Emptying the scripted answer makes the second dialog a cancelled one, so both outcomes run in
  // the same app and shown must then hold two entries.
  h.next.reset();
  auto cancelled = h.ask("select_folder");
  ASSERT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.value, nullptr);
  ASSERT_EQ(h.shown.size(), 2u);
  for (const auto& s : h.shown) {
    EXPECT_EQ(s.request.kind, Kind::OpenFolder);
    EXPECT_TRUE(s.request.filters.empty());
    EXPECT_TRUE(s.request.title.empty());
    EXPECT_FALSE(s.request.default_path);
    EXPECT_EQ(s.main_on_top, std::optional<bool>(true)) << "select_folder does not touch it";
  }
}

}  // namespace
}  // namespace pelnara::testing
