// The QR album commands as pages call them, on the headless shell against
// the stand-in cloud.
#include <gtest/gtest.h>

#include <mutex>

#include "app/state.hpp"
#include "dispatcher/dispatcher.hpp"
#include "pelnara/testing/eventually.hpp"
#include "pelnara/testing/fake_cloud_suite.hpp"
#include "qr_album/commands.hpp"
#include "security/security.hpp"
#include "test_support.hpp"
#include "upload_fixtures.hpp"

namespace pelnara::testing {
namespace {

using nlohmann::json;

class QrCommandsTest : public FakeCloudSuite {
 protected:
  void SetUp() override {
    reset_cloud();
    // The state keeps the access token in scrambled form, so the issued token passes through
    // scramble_token before it is set.
    state->access_token.set(security::scramble_token(fake->issue(42).at("access").get<std::string>()));
    state->server_public_key.set(fake->public_key());
    dispatcher::Registry registry;
    qr_album::register_commands(registry);
    shell::AppBuilder builder;
    builder.manage(state);
    app = started_command_app(std::move(registry), std::move(builder));
    // The create command uploads in the background, so events can arrive while a test is running;
    // the mutex guards the list they are appended to.
    app->listen("upload-progress", shell::EventTarget::any(), [this](const shell::Event& e) {
      std::lock_guard lock(mutex);
      events.push_back(e.payload);
    });
  }

  // Every call takes a new request id, counting up from 1, so no two calls of one test share an
  // id.
  shell::PageDelivery ask_command(const std::string& cmd, json args = json::object()) {
    return ask(*app, "splashscreen", next_id++, cmd, std::move(args));
  }

  // With an empty log the answer is a null json, and the at() calls of the tests then throw, which
  // fails the test.
  json last_request() {
    auto log = fake->log();
    return log.empty() ? json() : log.back();
  }

  // Copies the list under the lock, so the caller can walk its copy while the listener goes on
  // appending.
  std::vector<json> progress_events() {
    std::lock_guard lock(mutex);
    return events;
  }

  TempAppData folder;
  std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
  std::unique_ptr<shell::HeadlessApp> app;
  std::uint64_t next_id = 1;
  std::mutex mutex;
  std::vector<json> events;
};

TEST_F(QrCommandsTest, EachLookupIsOneCloudCallWhoseReplyComesBackAsItCame) {
  struct Case {
    const char* command;
    json args;
    const char* method;
    const char* path;
  };
  const json photographer{{"city", 4},      {"firstName", "Ravi"}, {"lastName", "K"},
                          {"mobile", "99"}, {"state", "MH"},       {"studioName", "RK"}};
  // The city rows pin the escaping of a path segment: in "a/b c?%" the slash becomes %2F, the
  // space %20, the question mark %3F and the percent sign %25, while the characters & : @ ~ stay
  // as they are.
  const Case cases[] = {
      {"fetch_states", json::object(), "GET", "get-states"},
      {"fetch_cities", {{"stateCd", "MH"}}, "GET", "get-cities/MH"},
      {"fetch_cities", {{"stateCd", "a/b c?%"}}, "GET", "get-cities/a%2Fb%20c%3F%25"},
      {"fetch_cities", {{"stateCd", "J&K:@~"}}, "GET", "get-cities/J&K:@~"},
      {"fetch_photographers_list", json::object(), "GET", "get-photographers"},
      {"add_photographer", {{"payload", photographer}}, "POST", "add-photographer"},
      {"fetch_music_list", json::object(), "GET", "get-music"},
      {"fetch_qr_albums", json::object(), "GET", "get-albums"},
      {"update_qr_details", {{"payload", {{"albumId", 3}}}}, "POST", "update-qr-detail"},
  };
  for (const auto& c : cases) {
    const json reply{{"status", "success"}, {"echo", c.path}, {"list", {1, 2}}};
    // For fetch_cities the reply is scripted under the bare prefix, as its path changes with the
    // state code; the full escaped path is checked against the log below.
    fake->post("script", {{"path", std::string(c.command) == "fetch_cities" ? "get-cities/" : c.path},
                          {"replies", {{{"result", reply}}}}});
    auto answer = ask_command(c.command, c.args);
    ASSERT_TRUE(answer.ok) << c.command << ": " << answer.value.dump();
    EXPECT_EQ(answer.value, reply) << c.command;
    const json request = last_request();
    EXPECT_EQ(request.at("path"), c.path) << c.command;
    EXPECT_EQ(request.at("method"), c.method) << c.command;
    EXPECT_EQ(request.at("transport"), "header") << c.command;
    // The request carries a nonce and a timestamp beside the payload. Both differ from call to
    // call, so they are taken out before the comparison.
    if (c.args.contains("payload")) {
      json sent = request.at("request");
      sent.erase("nonce");
      sent.erase("ts");
      EXPECT_EQ(sent, c.args.at("payload")) << c.command;
    }
  }
  // The cloud's refusal as its text.
  fake->post("script", {{"path", "get-albums"}, {"replies", {{{"status", 401}}}}});
  auto refused = ask_command("fetch_qr_albums");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "LOGIN_REQUIRED");
}

TEST_F(QrCommandsTest, CreateRefusesABadRecordAndOtherwiseUploadsInTheBackground) {
  auto refused = ask_command("create_qr_album", {{"payload", {{"functionDate", "2025"}}}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value.get<std::string>().rfind("invalid args `payload` for command `create_qr_album`: ", 0), 0u)
      << refused.value;
  EXPECT_NE(refused.value.get<std::string>().find("`clientName`"), std::string::npos);

  // Small photos: a file the shrink step cannot read is not uploaded.
  for (const char* name : {"front.bin", "back.bin", "sheet.bin"})
    write_jpeg(folder.str(name), two_halves(16, 12, {200, 30, 30}, {30, 30, 200}), 90);
  const json payload{{"photographerId", nullptr},
                     {"clientName", "Asha"},
                     {"functionDate", "2025-03-05"},
                     {"functionType", "2"},
                     {"musicId", "1"},
                     {"frontCover", folder.str("front.bin")},
                     {"backCover", folder.str("back.bin")},
                     {"innerSheets", {folder.str("sheet.bin")}}};
  auto saved = ask_command("create_qr_album", {{"payload", payload}});
  ASSERT_TRUE(saved.ok) << saved.value;
  const std::string answer = saved.value.get<std::string>();
  ASSERT_EQ(answer.rfind("Album saved successfully with Session ID: ", 0), 0u);
  const std::string session_id = answer.substr(answer.size() - 36);

  ASSERT_TRUE(eventually([&] {
    app->settle();
    auto events = progress_events();
    return !events.empty() && events.back().at("status") == "completed";
  }));
  auto events = progress_events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events.back(), (json{{"session_id", session_id}, {"status", "completed"}, {"total", 3}, {"uploaded", 3}}));
  EXPECT_EQ(fake->objects().size(), 3u);
}

}  // namespace
}  // namespace pelnara::testing
