// The command channel, events and windows of the headless shell, driven the
// way pages drive them.
#include <gtest/gtest.h>

#include <atomic>

#include "test_support.hpp"

namespace pelnara::testing {
namespace {

using shell::CommandCall;
using shell::HeadlessApp;
using shell::PageDelivery;

// Returns an app that has been started, so the configured splash window is there and can take
// messages.
std::unique_ptr<HeadlessApp> make_app(shell::AppBuilder builder = {}) {
  auto app = HeadlessApp::create(std::move(builder), fixture_context());
  // ASSERT macros work only in functions returning void, so the helper throws, and the test
  // framework reports that as a failure.
  if (!app) throw std::runtime_error(app.error());
  (*app)->start();
  return std::move(*app);
}

// The result refers into the given list. When that list is a temporary, read the value in the same
// expression or copy the delivery.
const PageDelivery& reply_for(const std::vector<PageDelivery>& all, std::uint64_t id) {
  for (const auto& d : all) {
    // The kind must be checked too, because the id of an event is a page's handler number and may
    // equal the id of a call.
    if (d.kind == PageDelivery::Kind::Reply && d.id == id) return d;
  }
  throw std::runtime_error("no reply " + std::to_string(id));
}

TEST(Channel, AppCommandsReachTheHandlerAndUnknownNamesAreRefused) {
  std::vector<CommandCall> seen;
  shell::AppBuilder builder;
  builder.command_handler = [&](CommandCall call) {
    // Returning false tells the shell that the name is not handled here, and the shell then
    // answers the page with "not found".
    if (call.name != "get_title") return false;
    seen.push_back(call);
    call.reply.resolve("Pelnara Studio");
    return true;
  };
  auto app = make_app(std::move(builder));
  app->page_message("splashscreen", call(1, "get_title", {{"x", 1}}));
  app->page_message("splashscreen", call(2, "Get_title"));
  app->page_message("splashscreen", call(3, "get_title "));
  app->settle();
  // The handler compares names exactly, so the capitalised name and the one with a trailing space
  // do not get this far.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].window_label, "splashscreen");
  EXPECT_EQ(seen[0].args, Json({{"x", 1}}));
  auto all = app->deliveries("splashscreen");
  EXPECT_TRUE(reply_for(all, 1).ok);
  EXPECT_EQ(reply_for(all, 1).value, "Pelnara Studio");
  EXPECT_EQ(reply_for(all, 2).value, "Command Get_title not found");
  // The two spaces are right: one ends the requested name and one belongs to the message.
  EXPECT_EQ(reply_for(all, 3).value, "Command get_title  not found");
  EXPECT_FALSE(reply_for(all, 3).ok);

  auto bare = make_app();  // no handler registered
  bare->page_message("splashscreen", call(9, "get_title"));
  bare->settle();
  EXPECT_EQ(reply_for(bare->deliveries("splashscreen"), 9).value, "Command get_title not found");
}

TEST(Channel, AnswersAndEventsArriveInTheOrderTheyWereProduced) {
  // Starts as true so that false at the end proves the second answer was tried and turned down.
  std::atomic<bool> second_answer{true};
  shell::AppBuilder builder;
  builder.command_handler = [&](CommandCall call) {
    // The call is captured by value because the handler returns before the worker has finished.
    // The flag can be captured by reference, since it outlives the settle() that waits for the
    // work.
    call.app->spawn([call, &second_answer] {
      for (int i = 0; i < 50; ++i) call.app->emit("progress", i);
      call.reply.resolve("done");
      second_answer = call.reply.reject("again");
    });
    // True means the call was taken, not that it has been answered; the reply follows from the
    // worker.
    return true;
  };
  auto app = make_app(std::move(builder));
  app->page_message("splashscreen", call(1, "plugin:event|listen",
                                         {{"event", "progress"}, {"target", {{"kind", "Any"}}}, {"handler", 7}}));
  app->page_message("splashscreen", call(2, "bulk_process"));
  app->settle();
  auto all = app->deliveries("splashscreen");
  // One answer to the listen call, 50 events and one answer to the command. The events were
  // emitted before the worker resolved the reply, so they must also arrive before it.
  ASSERT_EQ(all.size(), 52u);
  EXPECT_EQ(all[0].kind, PageDelivery::Kind::Reply);
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(all[1 + i].kind, PageDelivery::Kind::Event);
    EXPECT_EQ(all[1 + i].id, 7u);
    EXPECT_EQ(all[1 + i].value["payload"], i);
  }
  EXPECT_EQ(all[51].value, "done");
  EXPECT_FALSE(second_answer);  // a reply is answered once
}

TEST(Channel, ACallDroppedWithoutAnAnswerIsRejected) {
  shell::AppBuilder builder;
  builder.command_handler = [](CommandCall) { return true; };  // takes the call, forgets the reply
  auto app = make_app(std::move(builder));
  app->page_message("splashscreen", call(4, "forgetful"));
  app->settle();
  // Copies the delivery, as the list it comes from may be gone after this statement.
  auto r = reply_for(app->deliveries("splashscreen"), 4);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "the command ended without an answer");
}

TEST(Channel, PagesThatAreNotOursGetNothing) {
  int handled = 0;
  shell::AppBuilder builder;
  builder.command_handler = [&](CommandCall call) {
    ++handled;
    call.reply.resolve(nullptr);
    return true;
  };
  auto app = make_app(std::move(builder));
  // Registered while the page is still the app's own, so that the later silence is due to the
  // navigation and not to a missing listener.
  app->page_message("splashscreen", call(1, "plugin:event|listen", {{"event", "boot-progress"}, {"handler", 5}}));
  app->settle();
  ASSERT_EQ(app->deliveries("splashscreen").size(), 1u);
  // Another site, a host that merely begins with the app's host name, the app's scheme name used
  // as an http host, and a local file. The origin has to match in full.
  for (const char* url : {"https://example.com/", "pelnara-app://localhost.evil.com/x", "http://pelnara-app.localhost/",
                          "file:///index.html"}) {
    app->navigate("splashscreen", url);
    // An app command and a shell operation are both tried, since they take different ways through
    // the channel.
    app->page_message("splashscreen", call(1, "get_app_version"));
    app->page_message("splashscreen", call(2, "plugin:app|version"));
  }
  app->emit("boot-progress", Json({{"message", "secret"}, {"percent", 10}}));
  app->settle();
  // The messages were dropped before dispatch: the handler did not run, and the count below shows
  // that no refusal was sent either.
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(app->deliveries("splashscreen").size(), 1u);  // only the listen answer from before

  // Back on our own page: the listener of the old document is gone.
  app->navigate("splashscreen", "pelnara-app://localhost/splashscreen.html");
  app->emit("boot-progress", 1);
  // Neither this nor the next message can be answered, having no id to answer to, so both are
  // dropped without a delivery.
  app->page_message("splashscreen", Json("not an object"));
  app->page_message("splashscreen", Json({{"cmd", "x"}}));  // no id
  app->page_message("splashscreen", call(3, "plugin:app|version"));
  app->settle();
  auto all = app->deliveries("splashscreen");
  // The deliveries of a window are kept across navigation, so the first is still the old listen
  // answer and the second is the version. The event emitted just before adds none.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].value, "13.7.1");
}

TEST(Channel, TheControlsWindowGetsNoShellOperationsButAppCommands) {
  shell::AppBuilder builder;
  builder.command_handler = [](CommandCall call) {
    // Answering with the label shows which window the shell says the call came from.
    call.reply.resolve(call.window_label);
    return true;
  };
  auto app = make_app(std::move(builder));
  shell::WindowOptions controls;
  controls.label = "controls";
  controls.url = "windows/controls.html";
  // This window is in no grant, so the shell operations below are refused to it, while the command
  // handler is not subject to that table.
  ASSERT_TRUE(app->create_window(controls));
  shell::WindowOptions main;
  main.label = "main";
  ASSERT_TRUE(app->create_window(main));

  app->page_message("controls", call(1, "plugin:event|listen", {{"event", "x"}, {"handler", 1}}));
  app->page_message("controls", call(2, "plugin:event|emit", {{"event", "x"}}));
  app->page_message("controls", call(3, "open_controls_window"));
  for (const char* label : {"main", "splashscreen"}) {
    // Call ids count per window, so both pages can use 4, 5 and 6. The first two operations are
    // granted to no window; the third shows that these windows do have their grants.
    app->page_message(label, call(4, "plugin:window|set_size", {{"width", 1}, {"height", 1}}));
    app->page_message(label, call(5, "plugin:window|minimize"));
    app->page_message(label, call(6, "plugin:event|listen", {{"event", "x"}, {"handler", 1}}));
  }
  app->settle();
  auto c = app->deliveries("controls");
  EXPECT_EQ(reply_for(c, 1).value, "Command plugin:event|listen not allowed by ACL");
  EXPECT_EQ(reply_for(c, 2).value, "Command plugin:event|emit not allowed by ACL");
  EXPECT_TRUE(reply_for(c, 3).ok);
  EXPECT_EQ(reply_for(c, 3).value, "controls");
  for (const char* label : {"main", "splashscreen"}) {
    auto d = app->deliveries(label);
    EXPECT_EQ(reply_for(d, 4).value, "Command plugin:window|set_size not allowed by ACL");
    EXPECT_EQ(reply_for(d, 5).value, "Command plugin:window|minimize not allowed by ACL");
    EXPECT_TRUE(reply_for(d, 6).ok) << label;
  }
}

TEST(Events, ReachPagesAndTheBackEndByTarget) {
  auto app = make_app();
  shell::WindowOptions settings;
  settings.label = "settings";
  ASSERT_TRUE(app->create_window(settings));
  std::vector<Json> heard;
  // A listener in the back end, which must hear what the settings page emits further down.
  app->listen("toggle-compact-mode", shell::EventTarget::any(),
              [&](const shell::Event& e) { heard.push_back(e.payload); });
  // The splash page listens on any target, the settings page on its own.
  app->page_message(
      "splashscreen",
      call(1, "plugin:event|listen", {{"event", "refresh-selectors"}, {"target", {{"kind", "Any"}}}, {"handler", 11}}));
  app->page_message(
      "settings",
      call(1, "plugin:event|listen",
           {{"event", "refresh-selectors"}, {"target", {{"kind", "Window"}, {"label", "settings"}}}, {"handler", 22}}));
  // Lets both listen calls take effect before anything is emitted.
  app->settle();
  app->emit_to("splashscreen", "refresh-selectors", 1);  // not for the settings target
  app->emit("refresh-selectors", 2);                     // for everyone
  app->page_message("settings", call(2, "plugin:event|emit", {{"event", "toggle-compact-mode"}, {"payload", true}}));
  app->settle();

  // Leaves out the replies, so that the lists below hold just the event payloads in order of
  // arrival.
  auto events = [&](const std::string& label) {
    std::vector<Json> payloads;
    for (auto& d : app->deliveries(label)) {
      if (d.kind == PageDelivery::Kind::Event) payloads.push_back(d.value["payload"]);
    }
    return payloads;
  };
  // The listener on any target hears both the directed event and the broadcast; the one bound to
  // the settings window hears the broadcast alone.
  EXPECT_EQ(events("splashscreen"), (std::vector<Json>{1, 2}));
  EXPECT_EQ(events("settings"), (std::vector<Json>{2}));
  EXPECT_EQ(heard, (std::vector<Json>{true}));

  // The listen call is answered with the listener's id, which unlisten expects. It is not the
  // handler number 11 that the page passed in.
  auto listen_id = reply_for(app->deliveries("splashscreen"), 1).value.get<std::uint64_t>();
  // A page cannot remove another page's listener; its own it can.
  app->page_message("settings",
                    call(3, "plugin:event|unlisten", {{"event", "refresh-selectors"}, {"eventId", listen_id}}));
  app->settle();
  // Payload 3 must still arrive, which proves that the settings page did not remove the listener
  // with the id it was given.
  app->emit("refresh-selectors", 3);
  app->page_message("splashscreen",
                    call(2, "plugin:event|unlisten", {{"event", "refresh-selectors"}, {"eventId", listen_id}}));
  // The removal has to be carried out before payload 4 is emitted, or the last check would depend
  // on timing.
  app->settle();
  app->emit("refresh-selectors", 4);
  app->settle();
  EXPECT_EQ(events("splashscreen"), (std::vector<Json>{1, 2, 3}));
}

TEST(Events, PagesCannotEmitTheShellsOwnEvents) {
  auto app = make_app();
  shell::WindowOptions main;
  main.label = "main";
  ASSERT_TRUE(app->create_window(main));
  std::vector<Json> heard;
  app->listen(shell::kWindowStateEvent, shell::EventTarget::of("main"),
              [&](const shell::Event& e) { heard.push_back(e.payload); });
  app->page_message("main",
                    call(1, "plugin:event|emit", {{"event", shell::kWindowStateEvent}, {"payload", "minimized"}}));
  app->page_message("main", call(2, "plugin:event|emit_to",
                                 {{"target", {{"kind", "Window"}, {"label", "main"}}},
                                  {"event", "pelnara://anything"},
                                  {"payload", "minimized"}}));
  // With one slash the name lacks the reserved prefix, so it is an ordinary event and the call
  // succeeds.
  app->page_message("main", call(3, "plugin:event|emit", {{"event", "pelnara:/window-state"}, {"payload", 1}}));
  app->settle();
  auto all = app->deliveries("main");
  for (std::uint64_t id : {1, 2}) {
    EXPECT_FALSE(reply_for(all, id).ok);
    EXPECT_EQ(reply_for(all, id).value, "event names beginning with pelnara:// are the shell's own");
  }
  EXPECT_TRUE(reply_for(all, 3).ok);
  // Refusing the call is not enough; the back-end listener must not have been reached by either
  // attempt.
  EXPECT_TRUE(heard.empty());
  app->emit_to("main", shell::kWindowStateEvent, "restored");  // the shell itself may
  app->settle();
  EXPECT_EQ(heard, (std::vector<Json>{"restored"}));
}

TEST(Events, PluginCallbacksReachTheCallingPageInOrder) {
  auto app = make_app();
  // Runs on a worker, so this also checks that callbacks keep their order on the way to the page.
  app->spawn([&] {
    for (int i = 0; i < 3; ++i)
      app->call_page_callback("splashscreen", 41, Json({{"event", "Progress"}, {"chunk", i}}));
  });
  app->settle();
  auto all = app->deliveries("splashscreen");
  // The page made no listen call and gets no reply, just the three callbacks, with the callback
  // number 41 as their id.
  ASSERT_EQ(all.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(all[i].kind, PageDelivery::Kind::Event);
    EXPECT_EQ(all[i].id, 41u);
    EXPECT_EQ(all[i].value["chunk"], i);
  }
}

TEST(Windows, LabelsAreUniqueOwnersMustExistAndClosingTheLastEndsTheLoop) {
  auto app = make_app();
  auto splash = app->window_state("splashscreen");
  ASSERT_TRUE(splash);  // the configured window, created at start
  EXPECT_EQ(splash->options.title, "Pelnara Studio");
  EXPECT_EQ(splash->url, "pelnara-app://localhost/splashscreen.html");
  EXPECT_FALSE(splash->options.resizable);
  EXPECT_FALSE(splash->options.decorations);
  EXPECT_TRUE(splash->options.transparent);
  // Centred on a screen 1920 wide: (1920 - 550) / 2 = 685.
  EXPECT_EQ(splash->outer_position.x, (1920 - 550) / 2);

  shell::WindowOptions again;
  again.label = "splashscreen";
  // The label is the key by which windows are found, so a second window with the same one is
  // refused and the first stays as it was.
  EXPECT_EQ(app->create_window(again).error(), "a window with label `splashscreen` already exists");
  shell::WindowOptions owned;
  owned.label = "settings";
  // No main window has been created in this test, so the owner cannot be found.
  owned.owner = "main";
  EXPECT_EQ(app->create_window(owned).error(), "owner window not found: main");

  std::vector<shell::WindowEvent::Kind> kinds;
  app->window("splashscreen")->on_window_event([&](const shell::WindowEvent& e) { kinds.push_back(e.kind); });
  app->page_message("splashscreen", call(1, "plugin:window|title"));
  app->page_message("splashscreen", call(2, "plugin:window|inner_size"));
  // A string where a boolean is expected: the operation is granted, but its argument is rejected
  // with a message for the page.
  app->page_message("splashscreen", call(3, "plugin:window|set_always_on_top", {{"value", "yes"}}));
  app->settle();
  auto d = app->deliveries("splashscreen");
  EXPECT_EQ(reply_for(d, 1).value, "Pelnara Studio");
  EXPECT_EQ(reply_for(d, 2).value, Json({{"width", 550}, {"height", 450}}));
  EXPECT_EQ(reply_for(d, 3).value, "expected a boolean `value`");

  // A worker's window operation is carried out on the main loop.
  std::atomic<bool> done{false};
  app->spawn([&] {
    (void)app->window("splashscreen")->set_title("Renamed");
    // Set after the title call, so a true flag shows that the worker got past it and was not left
    // blocked.
    done = true;
  });
  // Drives the main loop, on which the worker's request depends, until the work is done.
  app->settle();
  EXPECT_TRUE(done);
  EXPECT_EQ(*app->window("splashscreen")->title(), "Renamed");

  EXPECT_FALSE(app->exit_requested());
  // The splash window is the only one, as both create calls above were refused, so closing it must
  // also request the exit.
  app->user_close("splashscreen");
  // The order matters: a listener hears of the close request while the window still exists, and of
  // its destruction afterwards.
  EXPECT_EQ(kinds, (std::vector{shell::WindowEvent::Kind::CloseRequested, shell::WindowEvent::Kind::Destroyed}));
  EXPECT_TRUE(app->exit_requested());
  EXPECT_EQ(app->exit_code(), 0);
  EXPECT_FALSE(app->window("splashscreen"));
}

TEST(Channel, CommandsWaitUntilTheSetupHookHasReturned) {
  bool setup_done = false;
  bool seen_after_setup = false;
  shell::AppBuilder builder;
  builder.setup = [&](shell::App& app) {
    // A page that already talks while setup still runs.
    dynamic_cast<HeadlessApp&>(app).page_message("splashscreen", call(1, "early"));
    // Set after the message was sent, so a command run straight from page_message would still see
    // false.
    setup_done = true;
  };
  builder.command_handler = [&](CommandCall c) {
    // Records the state at the moment of the call. The variable starts as false, so the check
    // below also fails if the handler does not run.
    seen_after_setup = setup_done;
    c.reply.resolve(nullptr);
    return true;
  };
  auto app = make_app(std::move(builder));
  app->settle();
  EXPECT_TRUE(seen_after_setup);
  // The early call is held back, not lost: it still gets its answer.
  EXPECT_TRUE(reply_for(app->deliveries("splashscreen"), 1).ok);
}

}  // namespace
}  // namespace pelnara::testing
