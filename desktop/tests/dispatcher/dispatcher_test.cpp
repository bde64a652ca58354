// The dispatcher through the headless shell's command channel: name
// matching, argument decoding and its texts, modes, one answer per call.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "app/state.hpp"
#include "dispatcher/dispatcher.hpp"
#include "test_support.hpp"

namespace pelnara::testing {
namespace {

using dispatcher::Args;
using dispatcher::CommandContext;
using dispatcher::Dispatcher;
using dispatcher::Outcome;
using dispatcher::Registry;
using shell::HeadlessApp;
using shell::PageDelivery;

// Answers what it was given: the decoded argument keys with their values,
// and whether it ran on the main thread.
Outcome echo(const Args& args, const CommandContext& ctx, const std::vector<std::string>& keys) {
  // Starts as an object rather than null, so the members below can be added even when no argument
  // was given.
  Json out = Json::object();
  for (const auto& key : keys) {
    // Asks has first, so an optional argument that was absent or null leaves no trace in the
    // answer, while a null given for an any-JSON argument is echoed as null. The cases below rely
    // on this difference.
    if (args.has(key)) out["args"][key] = args.json(key);
  }
  out["main_thread"] = ctx.app.on_main_thread();
  out["window"] = ctx.window_label;
  return out;
}

// Bodies for ten commands that echo their arguments, plus one that throws. get_templates is left
// out on purpose by the cases below, which expect the answer for a command without a body; adding
// it here would break them.
Registry echo_registry() {
  Registry r;
  const std::map<std::string, std::vector<std::string>> commands = {
      {"update_title", {"newTitle"}},
      {"setup_photoshop_layout", {"appHeight"}},
      {"resize_window_command", {"width", "height"}},
      {"get_sub_folders", {"folderPath", "recursive"}},
      {"save_global_settings", {"settings"}},
      {"mark_images_used", {"folderPath", "imagePaths"}},
      {"universal_dialog", {"mode", "filterName", "extensions"}},
      {"execute_pelnara_retouch", {"data"}},
      {"create_qr_album", {"payload"}},
      {"get_thumbnails", {"folderPath"}},
  };
  for (const auto& [name, keys] : commands) {
    // The init-capture copies the key list into the body. The commands map is local and gone once
    // this function returns, so a reference into it would dangle.
    r.add(name, [keys = keys](const Args& a, const CommandContext& c) { return echo(a, c, keys); });
  }
  // Needs the explicit return type: a lambda that only throws would otherwise be deduced as
  // returning void.
  r.add("get_title", [](const Args&, const CommandContext&) -> Outcome { throw std::runtime_error("boom"); });
  return r;
}

// Both states have to be on the builder before it is moved into the started app.
std::unique_ptr<HeadlessApp> make_app(Registry registry) {
  shell::AppBuilder builder;
  builder.manage(std::make_shared<app::AppState>());
  builder.manage(std::make_shared<app::ExportState>());
  return started_command_app(std::move(registry), std::move(builder));
}

// Spells out the whole error text, so the tests pin it to the character. For example invalid("m",
// "k", "x") gives "invalid args `k` for command `m`: x".
std::string invalid(const std::string& cmd, const std::string& key, const std::string& detail) {
  return "invalid args `" + key + "` for command `" + cmd + "`: " + detail;
}
// A missing key uses the same frame, so the command and the key each appear twice in the message.
std::string missing(const std::string& cmd, const std::string& key) {
  return invalid(cmd, key, "command " + cmd + " missing required key " + key);
}

// Each document breaks one rule and has to be refused as a whole, with no partial catalogue
// returned.
TEST(Catalogue, ParserRefusesMalformedDocuments) {
  // In order: an array at the top, a command without params, an unknown mode, a name declared
  // twice, and an unknown parameter type.
  for (
      const char* doc :
      {"[]", R"({"commands": [{"name": "a", "mode": "inline"}]})",
       R"({"commands": [{"name": "a", "mode": "later", "params": []}]})",
       R"({"commands": [{"name": "a", "mode": "task", "params": []}, {"name": "a", "mode": "task", "params": []}]})",
       R"({"commands": [{"name": "a", "mode": "task", "params": [{"key": "k", "type": "float", "required": true}]}]})"}) {
    EXPECT_FALSE(dispatcher::parse_catalogue(doc)) << doc;
  }
}

// Mistakes in registration throw while the program is being put together, so they surface before
// any page call is made.
TEST(Registry, RefusesNamesOutsideTheCatalogueAndSecondBodies) {
  Registry r;
  auto body = [](const Args&, const CommandContext&) -> Outcome { return nullptr; };
  // Differs from a catalogue name by one capital letter. The refusal leaves the registry usable,
  // as the next add shows.
  EXPECT_THROW(r.add("Get_title", body), std::logic_error);
  r.add("get_title", body);
  // A second body is an error and does not replace the first, even when it is the same function.
  EXPECT_THROW(r.add("get_title", body), std::logic_error);
}

// One call and its expected answer. The ok flag also decides what expected is compared with, so
// the two have to be changed together.
struct Case {
  std::string cmd;
  Json args;
  bool ok;
  Json expected;  // the whole answer on failure; the "args" member on success
};

// Sends every row to one app and then matches the answers by id, so the rows also show that calls
// do not disturb each other.
TEST(Dispatcher, DecodesArgumentsAsDeclared) {
  // The rows fix the order of the checks: name, then arguments, then body. get_templates without
  // arguments reports the missing basePath, and only with basePath given does it report that it is
  // not available. A successful row needs at least one echoed argument, because the answer has no
  // "args" member otherwise.
  const std::vector<Case> cases = {
      // Names: whole, byte for byte.
      {"Get_title", Json::object(), false, "Command Get_title not found"},
      {"get_title ", Json::object(), false, "Command get_title  not found"},
      {"handle_ipc_send", Json::object(), false, "Command handle_ipc_send not found"},
      // Missing keys, in declaration order.
      {"update_title", Json::object(), false, missing("update_title", "newTitle")},
      {"get_sub_folders", {{"recursive", 3}}, false, missing("get_sub_folders", "folderPath")},
      {"get_sub_folders",
       {{"folderPath", 5}, {"recursive", 3}},
       false,
       invalid("get_sub_folders", "folderPath", "invalid type: integer `5`, expected a string")},
      {"update_title",
       {{"newTitle", nullptr}},
       false,
       invalid("update_title", "newTitle", "invalid type: null, expected a string")},
      {"update_title", {{"newTitle", "x"}, {"extra", 1}}, true, {{"newTitle", "x"}}},
      // 32-bit integers: no fractions, no texts, in range.
      {"setup_photoshop_layout",
       {{"appHeight", 340.5}},
       false,
       invalid("setup_photoshop_layout", "appHeight", "invalid type: floating point `340.5`, expected i32")},
      {"setup_photoshop_layout",
       {{"appHeight", "340"}},
       false,
       invalid("setup_photoshop_layout", "appHeight", "invalid type: string \"340\", expected i32")},
      {"setup_photoshop_layout",
       {{"appHeight", 2147483648LL}},
       false,
       invalid("setup_photoshop_layout", "appHeight", "invalid value: integer `2147483648`, expected i32")},
      {"setup_photoshop_layout", {{"appHeight", -2147483648LL}}, true, {{"appHeight", -2147483648LL}}},
      {"setup_photoshop_layout", {{"appHeight", 340}}, true, {{"appHeight", 340}}},
      // Numbers take integers; a text is refused and names its key.
      {"resize_window_command", {{"width", 1200}, {"height", 95}}, true, {{"width", 1200}, {"height", 95}}},
      {"resize_window_command",
       {{"width", 1200}, {"height", "95"}},
       false,
       invalid("resize_window_command", "height", "invalid type: string \"95\", expected f64")},
      {"get_sub_folders",
       {{"folderPath", "/x"}, {"recursive", 1}},
       false,
       invalid("get_sub_folders", "recursive", "invalid type: integer `1`, expected a boolean")},
      // Lists of texts.
      {"mark_images_used",
       {{"folderPath", "/x"}, {"imagePaths", "a.jpg"}},
       false,
       invalid("mark_images_used", "imagePaths", "invalid type: string \"a.jpg\", expected a sequence")},
      {"mark_images_used",
       {{"folderPath", "/x"}, {"imagePaths", {"a.jpg", 2}}},
       false,
       invalid("mark_images_used", "imagePaths", "invalid type: integer `2`, expected a string")},
      {"mark_images_used",
       {{"folderPath", "/x"}, {"imagePaths", Json::array()}},
       true,
       {{"folderPath", "/x"}, {"imagePaths", Json::array()}}},
      // Any JSON takes null; a missing key still fails.
      {"save_global_settings", {{"settings", nullptr}}, true, {{"settings", nullptr}}},
      {"save_global_settings", Json::object(), false, missing("save_global_settings", "settings")},
      // Records must be objects; the retouch record may also be the array of
      // its values (its owner's check looks at the members).
      {"execute_pelnara_retouch", {{"data", Json::array()}}, true, {{"data", Json::array()}}},
      {"execute_pelnara_retouch",
       {{"data", "40"}},
       false,
       invalid("execute_pelnara_retouch", "data", "invalid type: string \"40\", expected a map")},
      {"create_qr_album",
       {{"payload", Json::array()}},
       false,
       invalid("create_qr_album", "payload", "invalid type: sequence, expected a map")},
      // Optional arguments: absent or null is none.
      {"universal_dialog", {{"mode", "folder"}}, true, {{"mode", "folder"}}},
      {"universal_dialog",
       {{"mode", "file"}, {"filterName", nullptr}, {"extensions", {"psd"}}},
       true,
       {{"mode", "file"}, {"extensions", {"psd"}}}},
      {"universal_dialog",
       {{"mode", "file"}, {"extensions", {1}}},
       false,
       invalid("universal_dialog", "extensions", "invalid type: integer `1`, expected a string")},
      // Catalogue commands without a body, and a body that throws.
      {"get_templates", {{"basePath", "/t"}}, false, "Command get_templates is not available in this build"},
      {"get_templates", Json::object(), false, missing("get_templates", "basePath")},
      {"get_title", Json::object(), false, "command get_title failed: boom"},
  };
  auto app = make_app(echo_registry());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Id i + 1 ties an answer back to row i. Nothing is awaited between calls, so inline and task
    // commands overlap.
    app->page_message("splashscreen", call(i + 1, cases[i].cmd, cases[i].args));
  }
  app->settle();
  auto all = replies(*app, "splashscreen");
  std::map<std::uint64_t, std::vector<PageDelivery>> by_id;
  // Tasks may finish in another order than they were sent, hence the grouping by id. Keeping a
  // list for each id lets a second answer show up instead of overwriting the first.
  for (const auto& d : all) by_id[d.id].push_back(d);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.cmd + " " + c.args.dump());
    // For a call without an answer the lookup creates an empty list, so this fails with size 0 and
    // the read of element 0 is never reached.
    ASSERT_EQ(by_id[i + 1].size(), 1u) << "exactly one answer per call";
    const auto& answer = by_id[i + 1][0];
    EXPECT_EQ(answer.ok, c.ok) << answer.value.dump();
    if (c.ok) {
      // Looks at the arguments alone, leaving out thread and window. Only declared keys are
      // echoed, so the row with "extra" shows that an undeclared key does not cause a refusal.
      EXPECT_EQ(answer.value["args"], c.expected);
    } else {
      EXPECT_EQ(answer.value, c.expected);
    }
  }
}

// Takes one command of each mode from the catalogue: update_title is inline and get_thumbnails is
// a task. The bodies report their own thread.
TEST(Dispatcher, InlineBodiesRunOnTheCallingThreadAndTasksOnWorkers) {
  auto app = make_app(echo_registry());
  app->page_message("splashscreen", call(1, "update_title", {{"newTitle", "x"}}));
  app->page_message("splashscreen", call(2, "get_thumbnails", {{"folderPath", "/p"}}));
  app->settle();
  auto all = replies(*app, "splashscreen");
  ASSERT_EQ(all.size(), 2u);
  std::map<std::uint64_t, Json> answers;
  // Keyed by id because the two answers have no fixed order.
  for (const auto& d : all) answers[d.id] = d.value;
  EXPECT_EQ(answers[1]["main_thread"], true);
  EXPECT_EQ(answers[2]["main_thread"], false);
  EXPECT_EQ(answers[2]["window"], "splashscreen");
}

// Straight through dispatch, to see on which thread each answer is given.
struct Recorded {
  // Counts the answers instead of noting that one came, so a double reply is seen. It is atomic
  // because a task answers from a worker thread.
  std::atomic<int> answers{0};
  std::atomic<bool> ok{false};
  Json value;
  std::thread::id thread;
};

// Both calls lack their required key. An argument failure follows the mode just as a body would:
// the inline one is reported on the calling thread and the task one from the worker.
TEST(Dispatcher, InlineAnswersBeforeReturningAndTaskFailuresComeFromTheTask) {
  // The registry is empty because the calls go straight to the dispatcher below. The app supplies
  // the workers and the settling.
  auto app = make_app(Registry{});
  Dispatcher d(echo_registry());
  auto send = [&](const std::string& name, Json args, std::shared_ptr<Recorded> rec) {
    // The callback holds its own share of the record, so the record outlives the caller's if an
    // answer comes late.
    shell::Reply reply([rec](bool ok, Json value) {
      rec->value = std::move(value);
      rec->ok = ok;
      rec->thread = std::this_thread::get_id();
      // Raised last, so whoever sees the count of 1 can also read the value and the thread written
      // before it.
      ++rec->answers;
    });
    return d.dispatch({app.get(), "splashscreen", name, std::move(args), reply});
  };

  auto inline_call = std::make_shared<Recorded>();
  // True means that the dispatcher took the call, not that the command succeeded: this one fails
  // for want of newTitle.
  EXPECT_TRUE(send("update_title", Json::object(), inline_call));
  // No settle comes before this check; adding one would hide an answer that was given late.
  EXPECT_EQ(inline_call->answers, 1) << "answered before dispatch returned";
  EXPECT_EQ(inline_call->thread, std::this_thread::get_id());

  auto task_call = std::make_shared<Recorded>();
  EXPECT_TRUE(send("get_thumbnails", Json::object(), task_call));
  // Waits for the worker, after which the plain fields of the record can be read as well.
  app->settle();
  EXPECT_EQ(task_call->answers, 1);
  EXPECT_FALSE(task_call->ok);
  EXPECT_EQ(task_call->value, missing("get_thumbnails", "folderPath"));
  EXPECT_NE(task_call->thread, std::this_thread::get_id());

  // Not handled: the shell answers names the dispatcher does not know.
  EXPECT_FALSE(send("get_thumbnail", Json::object(), std::make_shared<Recorded>()));
}

// The helper works on raw arguments and uses the command name for the message only, so "m" need
// not be in the catalogue. Its wording has to equal the dispatcher's own.
TEST(StringListArg, DecodesOrRefusesWithTheInvalidArgsText) {
  EXPECT_EQ(*dispatcher::string_list_arg({{"imagePaths", {"a", "b"}}}, "mark_images_used", "imagePaths"),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(dispatcher::string_list_arg(Json::object(), "mark_images_used", "imagePaths").error(),
            missing("mark_images_used", "imagePaths"));
  // Null is refused here, unlike for an optional argument of a command, where it counts as none.
  EXPECT_EQ(dispatcher::string_list_arg({{"imagePaths", nullptr}}, "m", "imagePaths").error(),
            invalid("m", "imagePaths", "invalid type: null, expected a sequence"));
}

}  // namespace
}  // namespace pelnara::testing
