// The boot sequence over the headless shell with the stand-in cloud and a
// clock that does not sleep.
#include <gtest/gtest.h>

#include <mutex>

#include "../test_support.hpp"
#include "boot/boot_sequence.hpp"
#include "boot/main_window.hpp"
#include "pelnara/testing/fake_cloud_suite.hpp"
#include "program/startup.hpp"
#include "security/security.hpp"

namespace pelnara::testing {
namespace {

using nlohmann::json;
using pelnara::testing::FakeCloud;

TEST(BootErrorCode, ClassificationTable) {
  struct Case {
    std::string step, error, code;
  };
  // Matching is by substring, and the order of the groups counts. "code 15003" contains 500 and so
  // means SERVER_DOWN, while "connect failed with 500" fits both groups and the network one wins.
  // "TimeOut" matches in mixed case, but LOGIN_REQUIRED must match exactly: its lower-case form
  // falls through to the last rule, which puts the step and "_ERR: " before the unchanged text.
  const std::vector<Case> cases{
      {"SESSION", "LOGIN_REQUIRED", "LOGIN_REQUIRED"},
      {"SESSION", "login_required", "SESSION_ERR: login_required"},
      {"KEY_SYNC", "Couldn't connect to server", "INTERNET_ISSUE_OR_SERVER_NOT_RESPONDING"},
      {"KEY_SYNC", "Operation TimeOut after 10000 ms", "INTERNET_ISSUE_OR_SERVER_NOT_RESPONDING"},
      {"ASSET_SYNC", "Could not resolve host (DNS)", "INTERNET_ISSUE_OR_SERVER_NOT_RESPONDING"},
      {"ASSET_SYNC", "Network unreachable", "INTERNET_ISSUE_OR_SERVER_NOT_RESPONDING"},
      {"SESSION", "Disconnected by peer", "INTERNET_ISSUE_OR_SERVER_NOT_RESPONDING"},
      {"SESSION", "HTTP 502 from gateway", "SERVER_DOWN"},
      {"SESSION", "code 15003", "SERVER_DOWN"},
      {"SESSION", "Internal Server Error", "SERVER_DOWN"},
      {"SESSION", "connect failed with 500", "INTERNET_ISSUE_OR_SERVER_NOT_RESPONDING"},
      {"KEY_SYNC", "RSA Key missing", "KEY_SYNC_ERR: RSA Key missing"},
      {"ASSET_SYNC", "Reply Forged", "ASSET_SYNC_ERR: Reply Forged"},
  };
  for (const auto& c : cases) EXPECT_EQ(boot::boot_error_code(c.step, c.error), c.code) << c.error;
}

// Each test gets a started app with its splash window and chooses what is missing: the Engine's
// port, the session, the server key or the monitor. Sleeps are recorded instead of waited for, so
// the waiting loops end at once and their delays can be compared.
class BootTest : public FakeCloudSuite {
 protected:
  void SetUp() override {
    // Tests compare the whole list of reports and the whole call log, so nothing from an earlier
    // test may remain.
    reset_cloud();
    auto built = shell::HeadlessApp::create(program::assemble({}, {}), program_context());
    ASSERT_TRUE(built) << built.error();
    app = std::move(*built);
    // A scale other than 1 makes logical and physical pixels differ, so mixing them up shows in
    // the window checks.
    app->set_primary_monitor(shell::Monitor{"screen", {0, 0}, {1920, 1080}, 1.25});
    app->start();
    app->settle();
    state = app->state<app::AppState>();
    // Attached before any boot() call, so the list holds the progress from the first step on. The
    // lock is there because the boot may emit from another thread than the test's.
    app->listen(boot::kProgressEvent, shell::EventTarget::any(), [this](const shell::Event& e) {
      std::lock_guard lock(mutex);
      percents.push_back(e.payload.at("percent").get<int>());
      EXPECT_EQ(e.target, std::optional<std::string>("splashscreen"));
    });
    // on_sleep gets the number of sleeps so far, the current one included. It runs with the mutex
    // held, so a hook must not lock that mutex itself.
    options.clock.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mutex);
      sleeps.push_back(static_cast<int>(d.count()));
      if (on_sleep) on_sleep(sleeps.size());
    };
    options.cloud.timeout = std::chrono::milliseconds(3000);
  }

  // AppState holds tokens in scrambled form, so they are scrambled here as well; a plain token
  // would not be read back correctly.
  void sign_in(int user_id) {
    auto tokens = fake->issue(user_id);
    state->access_token.set(security::scramble_token(tokens.at("access").get<std::string>()));
    state->refresh_token.set(security::scramble_token(tokens.at("refresh").get<std::string>()));
  }

  // The task writes into a local through a reference, so settle() has to see it through before the
  // result is read and the local goes away.
  tl::expected<json, std::string> boot() {
    std::optional<tl::expected<json, std::string>> outcome;
    app->spawn([&] { outcome = boot::run_boot_sequence(*app, "splashscreen", options); });
    app->settle();
    return *outcome;
  }

  json reports() { return fake->get("reports"); }

  // Declared before the app and therefore destroyed after it, so the folder outlasts the app that
  // uses it.
  TempAppData appdata;
  std::unique_ptr<shell::HeadlessApp> app;
  std::shared_ptr<app::AppState> state;
  boot::BootOptions options;
  std::mutex mutex;
  std::vector<int> percents;
  std::vector<int> sleeps;
  std::function<void(std::size_t)> on_sleep;
};

TEST_F(BootTest, FullBootShowsTheMainWindowAndClosesTheSplash) {
  state->engine_port.set(4242);
  sign_in(42);
  auto r = boot();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json(nullptr));
  EXPECT_EQ(percents, (std::vector<int>{10, 30, 45, 60, 95, 100}));
  EXPECT_EQ(sleeps, (std::vector<int>{400}));  // the port was known: no Engine pause

  auto main = app->window_state("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->options.title, "Pelnara Studio v13.7.1");
  EXPECT_EQ(main->options.url, "index.html");
  EXPECT_FALSE(main->options.visible);  // built hidden ...
  EXPECT_TRUE(main->visible);           // ... and shown at the end
  EXPECT_TRUE(main->options.always_on_top);
  // The size is in logical pixels: 1920 / 1.25 = 1536. The position is physical: 524 x 1.25 = 655,
  // and -7 x 1.25 = -8.75, which the cast cuts to -8.
  EXPECT_DOUBLE_EQ(main->options.width, 1536);
  EXPECT_DOUBLE_EQ(main->options.height, 270);
  EXPECT_EQ(main->outer_position.x, static_cast<int>(-7 * 1.25));
  EXPECT_EQ(main->outer_position.y, static_cast<int>(524 * 1.25));
  const auto bridge = app->context().assets->plain_bridge();
  // An empty bridge must add no script at all, not an empty one.
  EXPECT_EQ(main->scripts.size(), bridge.empty() ? 0u : 1u);
  if (!bridge.empty()) {
    EXPECT_EQ(main->scripts.front(), bridge);
  }
  EXPECT_FALSE(app->window("splashscreen"));

  // Nothing set the key beforehand, so it can only have come from the boot itself.
  EXPECT_TRUE(state->server_public_key.get().has_value());
  EXPECT_EQ(state->cached_sizes.get(), json::parse(R"([{"Size":"12x36","Label":"12 x 36"},{"Size":"10x30","Label":"10 x 30"}])"));
  ASSERT_TRUE(state->user_profile.get());
  EXPECT_EQ((*state->user_profile.get())["first_name"], "Test");
  EXPECT_TRUE(reports().empty());
}

TEST_F(BootTest, EngineThatNeverAnnouncesTimesOutAfter150Checks) {
  sign_in(42);
  state->server_public_key.set(fake->public_key());  // as after an earlier run, so the report lands
  auto r = boot();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Pelnara_ENGINE_TIMEOUT");
  EXPECT_EQ(percents, (std::vector<int>{10}));
  // 150 sleeps of 100 ms stand for 15 seconds of waiting, none of which really passes here.
  EXPECT_EQ(sleeps, std::vector<int>(150, 100));
  EXPECT_EQ(reports(), json::parse(R"([{"error":"Pelnara_ENGINE_TIMEOUT","step":"ENGINE_WAIT"}])"));
  EXPECT_TRUE(app->window("splashscreen"));
}

TEST_F(BootTest, PortAnnouncedDuringTheWaitLetsTheBootGoOn) {
  sign_in(42);
  // The port appears during the third sleep, so the next check finds it. That gives three waits of
  // 100 ms, then the same 400 ms pause as in a boot whose port was known.
  on_sleep = [this](std::size_t n) {
    if (n == 3) state->engine_port.set(5000);
  };
  auto r = boot();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(sleeps, (std::vector<int>{100, 100, 100, 400}));
}

TEST_F(BootTest, NoSessionStopsAtThirtyWithoutReport) {
  state->engine_port.set(4242);
  auto r = boot();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "LOGIN_REQUIRED");
  EXPECT_EQ(percents, (std::vector<int>{10, 30}));
  // The log holds neither a report nor any other request: a missing session is noticed without
  // asking the cloud.
  EXPECT_TRUE(fake->log().empty());
}

TEST_F(BootTest, TokenWithoutUserIdIsReportedUnderKeySync) {
  state->engine_port.set(4242);
  // A token is present, so the boot gets past the check that stops at 30. It fails one step later,
  // where no user id can be read from the text, and unlike a missing session this is reported.
  state->access_token.set(security::scramble_token(std::string_view("not-a-token")));
  state->server_public_key.set(fake->public_key());
  auto r = boot();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "LOGIN_REQUIRED");
  EXPECT_EQ(percents, (std::vector<int>{10, 30, 45}));
  EXPECT_EQ(reports(), json::parse(R"([{"error":"LOGIN_REQUIRED","step":"KEY_SYNC"}])"));
}

TEST_F(BootTest, KeyReplyWithoutTextKey) {
  state->engine_port.set(4242);
  sign_in(42);
  // A reply without the member and one whose member is a number have to end in the same error.
  for (const json& reply : {json{{"other", 1}}, json{{"key", 7}}}) {
    fake->script("get-my-key", json::array({{{"result", reply}}}));
    auto r = boot();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "KEY_SYNC_ERR: RSA Key missing");
  }
  // The list is not cleared between the two boots, so both runs appear one after the other.
  EXPECT_EQ(percents, (std::vector<int>{10, 30, 45, 10, 30, 45}));
}

TEST_F(BootTest, ServerErrorsAreClassifiedAndReported) {
  state->engine_port.set(4242);
  sign_in(42);
  fake->script("verify-token", json::array({{{"status", 503}, {"raw", {{"detail", "Service Unavailable"}}}}}));
  auto r = boot();
  ASSERT_FALSE(r);
  // 60 is reached, so the key step has succeeded; the key it fetched is what lets the report below
  // be sent without one being set up front.
  EXPECT_EQ(percents, (std::vector<int>{10, 30, 45, 60}));
  EXPECT_EQ(r.error(), "SERVER_DOWN");
  // The report carries the classified code, not the text of the cloud's answer.
  EXPECT_EQ(reports(), json::parse(R"([{"error":"SERVER_DOWN","step":"SESSION"}])"));
}

TEST_F(BootTest, AssetReplyWithoutDataOrProfile) {
  state->engine_port.set(4242);
  sign_in(42);
  state->user_profile.set(json{{"first_name", "Earlier"}});
  fake->script("get-available-sizes", json::array({{{"result", {{"sizes", {1, 2}}}}}}));
  ASSERT_TRUE(boot());
  // Without a data member the complete reply is cached as it came. Without a profile the earlier
  // one stays; it is not cleared.
  EXPECT_EQ(state->cached_sizes.get(), json({{"sizes", {1, 2}}}));
  EXPECT_EQ(state->user_profile.get(), json({{"first_name", "Earlier"}}));
}

TEST_F(BootTest, ExistingMainWindowFailsTheBuild) {
  state->engine_port.set(4242);
  sign_in(42);
  shell::WindowOptions taken;
  taken.label = "main";
  // Takes the label first, so the boot's own attempt to build "main" must fail.
  ASSERT_TRUE(app->create_window(taken));
  auto r = boot();
  ASSERT_FALSE(r);
  // Only the prefix is pinned, because the rest is the shell's own message.
  EXPECT_EQ(r.error().rfind("MAIN_WINDOW_BUILD_ERR: ", 0), 0u) << r.error();
  // Progress reaches 100 before the window is built, so 100 alone does not mean that the boot
  // succeeded.
  EXPECT_EQ(percents.back(), 100);
  auto filed = reports();
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0]["step"], "WINDOW_BUILD");
  EXPECT_EQ(filed[0]["error"], r.error());
  EXPECT_TRUE(app->window("splashscreen"));
}

TEST_F(BootTest, WithoutMonitorTheWindowKeepsItsBuiltSize) {
  app->set_primary_monitor(std::nullopt);
  state->engine_port.set(4242);
  sign_in(42);
  ASSERT_TRUE(boot());
  auto main = app->window_state("main");
  ASSERT_TRUE(main);
  // Without a monitor there is nothing to work out a width from, so the window stays centred at
  // 800 instead of the 1536 of the full boot.
  EXPECT_DOUBLE_EQ(main->options.width, 800);
  EXPECT_DOUBLE_EQ(main->options.height, 270);
  EXPECT_TRUE(main->options.center);
  EXPECT_TRUE(main->options.always_on_top);
  EXPECT_TRUE(main->visible);
}

}  // namespace
}  // namespace pelnara::testing
