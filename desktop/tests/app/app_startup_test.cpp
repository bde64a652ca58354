// Start-up of pelnara_studio on the headless shell: managed state, plug-in
// order, the big-stack context thread, the exit handling and the context.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>

#include "pelnara/testing/eventually.hpp"
#include "pelnara/testing/scoped_env.hpp"
#include "program/startup.hpp"
#include "test_support.hpp"

namespace pelnara::testing {
namespace {

using namespace pelnara::app;
using namespace pelnara::program;

// Stands in for the Engine's process, so the exit handling can be checked without one. It counts
// attempts to kill, not successes, because the tests ask how often the exit handling tried.
class FakeChild : public shell::ChildProcess {
 public:
  explicit FakeChild(bool already_ended) : ended_(already_ended) {}
  int pid() const override { return 4242; }
  // The count goes up before the outcome is chosen: a child built with already_ended = true
  // returns the error and still shows one attempt.
  shell::Result<void> kill() override {
    ++kills;
    if (ended_) return shell::fail("No such process (os error 3)");
    return {};
  }
  std::atomic<int> kills{0};

 private:
  bool ended_;
};

// Throws on failure because gtest's ASSERT macros work only in functions that return void; the
// exception then fails the calling test with the shell's own message.
std::unique_ptr<shell::HeadlessApp> build(SetupHook setup, shell::CommandHandler handler = {}) {
  auto app = shell::HeadlessApp::create(assemble(std::move(setup), std::move(handler)), fixture_context());
  if (!app) throw std::runtime_error(app.error());
  return std::move(*app);
}

TEST(Startup, EveryCommandFindsTheFourStatesAndTheSetupHoldsTheSameNotifier) {
  // Both locals are declared before the app because its hook and handler hold references to them,
  // so they have to be destroyed after it.
  std::shared_ptr<Notifier> setup_notifier;
  bool all_found = false;
  auto app = build([&](shell::App&, std::shared_ptr<Notifier> n) { setup_notifier = std::move(n); },
                   [&](shell::CommandCall c) {
                     auto state = c.app->state<AppState>();
                     // The test of state comes first so that its fields are not read through a
                     // null pointer. The chain also pins the starting values: port 0, no access
                     // token and no export queue.
                     all_found = state && state->engine_port.get() == 0 && !state->access_token.get() &&
                                 c.app->state<EngineState>() && !c.app->state<ExportState>()->queue.get() &&
                                 c.app->state<SyncTrigger>()->notifier;
                     c.reply.resolve(nullptr);
                     return true;
                   });
  // The handler sets all_found while it answers the message, so the flag is read only after
  // settle().
  app->start();
  app->page_message("splashscreen", call(1, "get_app_version"));
  app->settle();
  EXPECT_TRUE(all_found);
  ASSERT_TRUE(setup_notifier);
  // Comparing shared pointers compares addresses: the hook and SyncTrigger must hold the very same
  // object, or a notify on one would never reach a waiter on the other.
  EXPECT_EQ(setup_notifier, app->state<SyncTrigger>()->notifier);

  // assemble() has already put an AppState under management, so a second one of the same type is
  // refused with an exception.
  shell::AppBuilder builder = assemble({}, {});
  EXPECT_THROW(builder.manage(std::make_shared<AppState>()), std::logic_error);
}

TEST(Startup, PluginsRegisterInTheirFixedOrder) {
  std::vector<std::string> names;
  for (const auto& p : plugins()) names.push_back(p.name);
  // The whole list is compared, so a plug-in that is added, dropped or moved fails here and this
  // list has to change with it.
  EXPECT_EQ(names, (std::vector<std::string>{"deep-link", "child-process", "file-system", "dialog", "opener",
                                             "key-value-store", "updater", "process", "single-instance"}));
  std::vector<std::string> started;
  shell::AppBuilder builder = assemble({}, {});
  // Every start function is replaced by a recorder, so no real plug-in runs. The name is copied
  // into the lambda because the builder is moved into create() before the recorder is called.
  for (auto& p : builder.plugins) {
    p.start = [&started, name = p.name](shell::App&) -> shell::Result<void> {
      started.push_back(name);
      return {};
    };
  }
  auto app = shell::HeadlessApp::create(std::move(builder), fixture_context());
  ASSERT_TRUE(app);
  // The app's start() has not been called here, so the recorded names show that create() itself
  // runs the plug-ins.
  EXPECT_EQ(started, names);  // before any window exists
  EXPECT_TRUE((*app)->window_labels().empty());
}

TEST(Startup, ExitKillsTheEngineOnceAndToleratesItsAbsence) {
  // In the third case the child exists but is never stored in EngineState, so its count has to
  // stay 0.
  struct Case {
    const char* name;
    bool have_engine;
    bool engine_ended;
  } cases[] = {
      {"running engine", true, false}, {"engine ended by itself", true, true}, {"engine never started", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = std::make_shared<FakeChild>(c.engine_ended);
    // The hook asks for the exit during setup, so run() comes back with code 0 instead of going on
    // serving events.
    auto app = build([&](shell::App& a, std::shared_ptr<Notifier>) {
      if (c.have_engine) a.state<EngineState>()->child.set(child);
      a.state<AppState>()->engine_port.set(5173);
      a.exit(0);
    });
    std::vector<shell::RunEvent> events;
    // The callback records each event and passes it on to on_run_event, the function under test,
    // as run() only delivers events to its callback.
    int code = app->run([&](shell::App& a, shell::RunEvent e) {
      events.push_back(e);
      on_run_event(a, e);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(events.back(), shell::RunEvent::Exit);
    // An Engine that ended by itself also counts 1: the attempt is made, its error is tolerated,
    // and the exit code above is still 0.
    EXPECT_EQ(child->kills, c.have_engine ? 1 : 0);
    EXPECT_FALSE(app->state<EngineState>()->child.get());
    EXPECT_EQ(app->state<AppState>()->engine_port.get(), 5173);  // kept after the Engine is gone
    on_run_event(*app, shell::RunEvent::Exit);                   // nothing left to kill
    EXPECT_EQ(child->kills, c.have_engine ? 1 : 0);
  }
}

TEST(Startup, ContextThreadHasExactlyEightMebibytesOfStack) {
  std::size_t stack = 0;
  char name[32] = {};
  // The body runs on the new thread and writes stack and name through references; both are read
  // only after the outcome has come back.
  auto outcome = run_on_big_stack(kContextThreadName, kContextStackBytes, [&] {
    pthread_attr_t attr;
    // A failed ASSERT inside the lambda leaves only the lambda. The stack size then stays 0, so
    // the comparison below fails as well.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    // Give the creator time to name the thread.
    pelnara::testing::eventually(
        [&] {
          // The buffer belongs to the test, so after a timeout the last name read is still there
          // and the EXPECT_STREQ below shows it.
          pthread_getname_np(pthread_self(), name, sizeof name);
          return std::string(name) == kContextThreadName;
        },
        std::chrono::milliseconds(100), std::chrono::milliseconds(1));
  });
  EXPECT_EQ(outcome.kind, BigStackOutcome::Kind::Finished);
  // 8 x 1024 x 1024 = 8388608 bytes.
  EXPECT_EQ(stack, 8388608u);
  EXPECT_STREQ(name, kContextThreadName);

  // An exception that left a plain thread's function would end the whole process. Here it has to
  // come back as an Abnormal outcome with its what() text as the detail.
  auto failed =
      run_on_big_stack(kContextThreadName, kContextStackBytes, [] { throw std::runtime_error("bad config"); });
  EXPECT_EQ(failed.kind, BigStackOutcome::Kind::Abnormal);
  EXPECT_EQ(failed.detail, "bad config");
}

// A Notifier stores at most one wake-up and does not count them. Work announced while the waiter
// is busy is therefore not lost, but several announcements lead to a single pass.
TEST(Startup, SyncTriggerKeepsOneWakeUpForTheNextWait) {
  Notifier n;
  EXPECT_FALSE(n.wait_for(std::chrono::milliseconds(5)));
  n.notify_one();
  n.notify_one();  // while nobody waits: still one wake-up
  // A zero wait succeeds because the wake-up is already stored. Taking it uses it up, so the next
  // wait times out although notify_one() ran twice.
  EXPECT_TRUE(n.wait_for(std::chrono::milliseconds(0)));
  EXPECT_FALSE(n.wait_for(std::chrono::milliseconds(5)));
  // The result does not hang on the 10 ms: if the notify came before the wait, it would be stored
  // and the wait would return at once.
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n.notify_one();
  });
  EXPECT_TRUE(n.wait_for(std::chrono::seconds(5)));
  waker.join();
}

TEST(Startup, TheGeneratedContextCarriesTheConfiguration) {
  auto context = program_context();
  const auto& c = context.config;
  EXPECT_EQ(c.product_name, "Pelnara Studio");
  EXPECT_EQ(c.version, "13.7.1");
  EXPECT_EQ(c.semver.major, 13);
  EXPECT_EQ(c.semver.patch, 1);
  EXPECT_EQ(c.identifier, "com.pelnara.studio");
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "splashscreen");
  EXPECT_EQ(w.url, "splashscreen.html");
  EXPECT_EQ(w.title, "Pelnara Studio");
  EXPECT_EQ(w.width, 550.0);
  EXPECT_EQ(w.height, 450.0);
  EXPECT_TRUE(w.center && w.transparent && w.visible);
  // One expression covers four settings: a single one that is switched on, or a position that is
  // given, makes it true and fails the test.
  EXPECT_FALSE(w.resizable || w.decorations || w.shadow || w.position);
  // rfind with start position 0 can match only at the very beginning, so a result of 0 means
  // "starts with". The rest of the policy is left open here.
  EXPECT_EQ(c.csp.rfind("default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' ", 0), 0u);
  EXPECT_EQ(c.plugins["deep-link"]["schemes"], Json::array({"pelnara"}));
  auto feed = c.plugins["updater"]["endpoints"][0].get<std::string>();
  // Only the scheme and the end of the path are pinned; the host between them may change without
  // touching this test.
  EXPECT_EQ(feed.rfind("https://", 0), 0u);
  EXPECT_TRUE(feed.ends_with("/Updates/updates.json"));
  EXPECT_EQ(c.plugins["updater"]["pubkey"].get<std::string>().size(), 152u);
  EXPECT_EQ(c.default_icon_rgba.size(), 4096u);
  EXPECT_EQ(c.package["name"], "pelnara_studio");
}

}  // namespace
}  // namespace pelnara::testing

namespace {

TEST(ProgramContext, MediaSourcesAddAPlainHttpStorageHostOnly) {
  using pelnara::program::generated_context;
  using pelnara::program::with_storage_media;
  // A connect-src directive follows media-src so that the loop can check that the insertion leaves
  // the neighbouring directive as it was.
  const std::string policy = "default-src 'self'; media-src 'self' https:; connect-src 'self';";
  struct Case {
    const char* storage;
    const char* media;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4567", "media-src 'self' https: http://127.0.0.1:4567;"},
      {"http://localhost:9/", "media-src 'self' https: http://localhost:9;"},
      {"https://storage.example", "media-src 'self' https:;"},
      {"http://storage.example", "media-src 'self' https:;"},  // refused: not loopback
  };
  for (const auto& c : cases) {
    pelnara::testing::ScopedEnv env("PELNARA_STORAGE_URL", c.storage);
    const std::string got = with_storage_media(policy);
    // The expected text includes the closing semicolon. For a refused address, "https:;" is found
    // only if nothing was put in after https:.
    EXPECT_NE(got.find(c.media), std::string::npos) << c.storage << ": " << got;
    EXPECT_NE(got.find("connect-src 'self';"), std::string::npos) << got;
  }
  // Set before generated_context() is called, because the policy depends on the variable's value
  // at that moment. This repeats the first case through the complete context.
  pelnara::testing::ScopedEnv env("PELNARA_STORAGE_URL", "http://127.0.0.1:4567");
  auto context = generated_context();
  ASSERT_TRUE(context);
  EXPECT_NE(context->config.csp.find("media-src 'self' https: http://127.0.0.1:4567;"), std::string::npos)
      << context->config.csp;
}

}  // namespace
