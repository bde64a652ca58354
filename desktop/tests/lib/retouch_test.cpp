// select_retouch_target and execute_pelnara_retouch through the dispatcher on
// the headless shell: dialogs answered by a scripted presenter, the opener a
// recorder script, the temp folder private to the test.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/state.hpp"
#include "dispatcher/dispatcher.hpp"
#include "lib/commands.hpp"
#include "lib/retouch.hpp"
#include "pelnara/testing/files.hpp"
#include "pelnara/testing/scoped_env.hpp"
#include "test_support.hpp"

namespace pelnara::testing {
namespace {

namespace fs = std::filesystem;
using shell::FileDialogRequest;
using Kind = FileDialogRequest::Kind;

// Members are built in the order written and torn down in reverse. The temp folder must come
// first, because `opened` asks it for its path, and it outlives both the app and the environment
// settings that point into it.
struct Harness : ScriptedDialogs {
  TempFolder temp;
  ScopedEnv env;
  std::unique_ptr<shell::HeadlessApp> app;
  std::uint64_t next_id = 1;
  fs::path opened = temp.path() / "opened.txt";

  Harness() {
    env.unset("PELNARA_DIALOG_PROGRAM");
    env.set("TMPDIR", temp.str("tmp"));
    fs::create_directories(temp.path() / "tmp");
    // `printf '%s'` records the argument without a line break, so a test can compare the file with
    // the path exactly. The target path stands in single quotes, so the temp folder's own path
    // must not contain one.
    set_opener("printf '%s' \"$1\" > '" + opened.string() + "'");
    dispatcher::Registry registry;
    lib::register_commands(registry);
    shell::AppBuilder builder;
    builder.manage(std::make_shared<app::AppState>());
    app = command_app(std::move(registry), std::move(builder));
    answer_dialogs_of(*app);
    app->start();
  }
  // Can be called again after construction. It rewrites the same opener.sh, so a test can swap the
  // opener's behaviour while the app is running.
  void set_opener(const std::string& body) {
    auto opener = temp.path() / "opener.sh";
    write_text(opener, "#!/bin/sh\n" + body + "\n");
    ::chmod(opener.c_str(), 0755);
    env.set("PELNARA_OPENER", opener.string());
  }
  // Sends the command as the "main" window under a fresh id. The qualified call is needed because
  // this member hides the free function of the same name.
  shell::PageDelivery ask(const std::string& cmd, Json args) {
    return testing::ask(*app, "main", next_id++, cmd, std::move(args));
  }
  // The script's expected place, in a folder named after the user id: for uid 1000 it is
  // tmp/pelnara-1000/pelnara_cmd.jsx. The path is only computed, so it can also be used to check
  // that no script was written.
  fs::path script() const {
    return temp.path() / "tmp" / ("pelnara-" + std::to_string(::getuid())) / "pelnara_cmd.jsx";
  }
};

// The mode is matched exactly: "Single" with a capital and the empty string both lead to the
// folder dialog.
TEST(SelectRetouchTarget, SingleAsksForOneImageAnyOtherModeForAFolder) {
  struct Case {
    std::string mode;
    Kind kind;
    std::vector<std::string> extensions;  // of the one "Images" filter; none for a folder
  };
  const Case cases[] = {
      {"single", Kind::OpenFile, {"jpg", "jpeg", "png", "webp"}},
      {"folder", Kind::OpenFolder, {}},
      {"Single", Kind::OpenFolder, {}},
      {"", Kind::OpenFolder, {}},
  };
  for (const auto& c : cases) {
    // Both starting states must end on top, which shows that the command sets the state and does
    // not restore the earlier one.
    for (bool on_top_before : {true, false}) {
      SCOPED_TRACE(c.mode + (on_top_before ? " on top" : " not on top"));
      Harness h;
      h.open_main(on_top_before);
      h.next = std::vector<fs::path>{"/studio/pick one"};
      auto answer = h.ask("select_retouch_target", {{"mode", c.mode}});
      ASSERT_TRUE(answer.ok) << answer.value;
      EXPECT_EQ(answer.value, "/studio/pick one");
      ASSERT_EQ(h.shown.size(), 1u);
      const auto& request = h.shown[0].request;
      EXPECT_EQ(request.kind, c.kind);
      if (c.extensions.empty()) {
        EXPECT_TRUE(request.filters.empty());
      } else {
        ASSERT_EQ(request.filters.size(), 1u);
        EXPECT_EQ(request.filters[0].name, "Images");
        EXPECT_EQ(request.filters[0].extensions, c.extensions);
      }
      EXPECT_TRUE(request.title.empty());
      EXPECT_FALSE(request.default_path);
      EXPECT_FALSE(request.owner);
      // Comparing with an engaged optional also fails when the recorded value is empty, so a
      // dialog shown without a known window state does not pass as "not on top".
      EXPECT_EQ(h.shown[0].main_on_top, std::optional<bool>(false)) << "not on top while the dialog is open";
      EXPECT_TRUE(h.main_on_top()) << "on top afterwards, whatever it was before";
    }
  }
}

// `next` stays unset in this test, which is how the scripted dialogs come to answer with a cancel.
TEST(SelectRetouchTarget, CancelAnswersNullAndNoMainWindowIsAnError) {
  Harness h;
  // Runs before open_main, so the request has to come from another window. The error must arrive
  // before a dialog is shown, hence the check that `shown` is empty.
  auto without_main = testing::ask(*h.app, "splashscreen", 99, "select_retouch_target", {{"mode", "single"}});
  EXPECT_FALSE(without_main.ok);
  EXPECT_EQ(without_main.value, "Main window not found");
  EXPECT_TRUE(h.shown.empty());

  h.open_main(false);
  for (const char* mode : {"single", "folder"}) {
    auto cancelled = h.ask("select_retouch_target", {{"mode", mode}});
    ASSERT_TRUE(cancelled.ok) << mode;
    // A cancel is a successful answer holding JSON null, so callers must tell it apart from a path
    // by value and not by `ok`.
    EXPECT_EQ(cancelled.value, nullptr) << mode;
    EXPECT_TRUE(h.main_on_top()) << mode;
  }
}

// Compared byte for byte, including the leading line break, the indentation and the blanks at the
// end. A sharp value of 0.33 appears as 0.3, while 2147483647, the largest signed 32-bit value, is
// written unchanged.
const std::string kScriptFor40 =
    "\n"
    "            if (app.documents.length > 0) {\n"
    "                app.activeDocument.activeLayer.name = \"Pelnara (Sm:40 Sh:0.3 Gl:-5 Vi:12 Ex:2147483647)\";\n"
    "            } else { alert(\"Error: No Photoshop document!\"); }\n"
    "        ";

// The record may be an object, where the unknown key "extra" is ignored, or an array read by
// position: smooth, sharp, glow, vibrance, exposure, source, mode.
TEST(ExecutePelnaraRetouch, PhotoshopModeWritesTheScriptPrivatelyAndOpensIt) {
  const Json as_object = {{"smooth", 40},           {"sharp", 0.33},     {"glow", -5},   {"vibrance", 12},
                          {"exposure", 2147483647}, {"source", "x.jpg"}, {"mode", "ps"}, {"extra", true}};
  const Json as_array = Json::array({40, 0.33, -5, 12, 2147483647, "x.jpg", "ps"});
  for (const Json& data : {as_object, as_array}) {
    SCOPED_TRACE(data.dump());
    Harness h;
    h.open_main(true);
    auto answer = h.ask("execute_pelnara_retouch", {{"data", data}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, "Photoshop Action Sent");
    EXPECT_EQ(read_text(h.script()), kScriptFor40);
    EXPECT_EQ(read_text(h.opened), h.script().string()) << "the opener gets the script's path";
    struct stat st {};
    ASSERT_EQ(::stat(h.script().parent_path().c_str(), &st), 0);
    // The mask drops the file type bits. What remains must be 0700, so other users can neither
    // list the folder nor reach the script in it.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

// Sharp is written with exactly one decimal: the integer 12 becomes 12.0, -1.26 rounds to -1.3,
// and 0 keeps its ".0". The other numbers stay whole.
TEST(ExecutePelnaraRetouch, ValuesAreWrittenAsTheLayerNameWants) {
  struct Case {
    Json sharp;
    std::string written;
  };
  const Case cases[] = {{12, "Sh:12.0 "}, {2.0, "Sh:2.0 "}, {-1.26, "Sh:-1.3 "}, {0, "Sh:0.0 "}};
  for (const auto& c : cases) {
    Harness h;
    h.open_main(true);
    auto answer = h.ask("execute_pelnara_retouch", {{"data", Json::array({-7, c.sharp, 0, 0, 0, "", "ps"})}});
    ASSERT_TRUE(answer.ok) << answer.value;
    auto text = read_text(h.script());
    EXPECT_NE(text.find("(Sm:-7 " + c.written + "Gl:0 Vi:0 Ex:0)"), std::string::npos) << text;
  }
}

// The mode is case-sensitive, so "PS" counts as another mode. The 40 in the answer is the first
// value of the record, smooth.
TEST(ExecutePelnaraRetouch, OtherModesOnlyAnswerAndTouchNothing) {
  for (const char* mode : {"PS", "", "local"}) {
    Harness h;
    h.open_main(true);
    auto answer = h.ask("execute_pelnara_retouch", {{"data", Json::array({40, 1, 2, 3, 4, "s", mode})}});
    ASSERT_TRUE(answer.ok) << mode;
    EXPECT_EQ(answer.value, "Local simulation: 40");
    EXPECT_FALSE(fs::exists(h.script())) << mode;
    EXPECT_FALSE(fs::exists(h.opened)) << mode;
  }
}

TEST(ExecutePelnaraRetouch, AnOpenerThatFailsIsTheCommandsError) {
  Harness h;
  h.open_main(true);
  // This body records nothing and ends with status 3, which the command must pass on in its error
  // text.
  h.set_opener("exit 3");
  auto failed = h.ask("execute_pelnara_retouch", {{"data", Json::array({1, 1, 1, 1, 1, "s", "ps"})}});
  EXPECT_FALSE(failed.ok);
  EXPECT_NE(failed.value.get<std::string>().find("failed with exit status 3"), std::string::npos) << failed.value;
  EXPECT_TRUE(fs::exists(h.script())) << "written before the opener ran";

  // No file exists at this path, so the opener cannot even start. Only the failure is checked
  // here, not its wording.
  h.env.set("PELNARA_OPENER", h.temp.str("no-such-opener"));
  auto missing = h.ask("execute_pelnara_retouch", {{"data", Json::array({1, 1, 1, 1, 1, "s", "ps"})}});
  EXPECT_FALSE(missing.ok) << missing.value;
}

TEST(ExecutePelnaraRetouch, MalformedRecordsAreRefusedBeforeTheCommandRuns) {
  const Json good = {{"smooth", 1},   {"sharp", 1},    {"glow", 1},   {"vibrance", 1},
                     {"exposure", 1}, {"source", "s"}, {"mode", "ps"}};
  // Copies the good record and changes one field, so a refusal can be put down to that field
  // alone.
  auto with = [&](const char* key, Json value) {
    Json data = good;
    data[key] = std::move(value);
    return data;
  };
  Json without_source = good;
  without_source.erase("source");
  // 2147483648 and -2147483649 lie one step outside the signed 32-bit range. The arrays of six and
  // eight entries show that a record given by position needs exactly seven.
  const Json cases[] = {
      with("smooth", 12.5),
      with("glow", 2147483648LL),
      with("vibrance", -2147483649LL),
      with("exposure", "1"),
      with("sharp", "1.0"),
      with("source", 5),
      with("mode", nullptr),
      without_source,
      Json::array({1, 1, 1, 1, 1, "s"}),
      Json::array({1, 1, 1, 1, 1, "s", "ps", "more"}),
      Json::array({1.5, 1, 1, 1, 1, "s", "ps"}),
  };
  for (const auto& data : cases) {
    Harness h;
    h.open_main(true);
    auto answer = h.ask("execute_pelnara_retouch", {{"data", data}});
    EXPECT_FALSE(answer.ok) << data.dump();
    // `rfind` with position 0 tests for a prefix, so the reason after the colon is left open.
    EXPECT_EQ(answer.value.get<std::string>().rfind("invalid args `data` for command `execute_pelnara_retouch`: ", 0),
              0u)
        << answer.value;
    // The mode is "ps" in most of these records, so a missing script shows that the refusal came
    // before any writing.
    EXPECT_FALSE(fs::exists(h.script())) << data.dump();
  }
}

}  // namespace
}  // namespace pelnara::testing
