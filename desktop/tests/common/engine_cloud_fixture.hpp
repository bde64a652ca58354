// The cloud and sync commands as pages call them, over the headless shell,
// against the stand-in cloud and the real Engine sharing one database, with
// a recorder in place of the system browser.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../test_support.hpp"
#include "dispatcher/dispatcher.hpp"
#include "pelnara/base/app_data.hpp"
#include "pelnara/base/file_io.hpp"
#include "pelnara/base/sqlite.hpp"
#include "pelnara/testing/engine_process.hpp"
#include "pelnara/testing/fake_cloud_suite.hpp"
#include "pelnara/testing/scoped_env.hpp"
#include "program/startup.hpp"
#include "security/security.hpp"

namespace pelnara::testing {

// Tests call start() themselves instead of relying on SetUp(), because each one names the commands
// it needs and whether the Engine runs.
class EngineCloudTest : public FakeCloudSuite {
 protected:
  using Json = nlohmann::json;
  using Register = void (*)(dispatcher::Registry&);

  // `commands`: the module's register_commands. Without the Engine its port
  // stays 0.
  void start(Register commands, bool with_engine = true) {
    fake->reset();
    env.set("PELNARA_CLOUD_URL", fake->base_url());
    if (with_engine) {
      engine = std::make_unique<EngineProcess>(PELNARA_ENGINE_BINARY, appdata.root(),
                                               EngineProcess::Variables{{"PELNARA_CLOUD_URL", fake->base_url()}});
      ASSERT_TRUE(engine->wait_running()) << engine->error_output();
    }
    dispatcher::Registry registry;
    commands(registry);
    // The setup hook is empty, so no background worker runs and a wake-up sent by a command stays
    // there for worker_woken() to find.
    auto built = shell::HeadlessApp::create(
        program::assemble({}, dispatcher::Dispatcher(std::move(registry)).handler()), fixture_context());
    ASSERT_TRUE(built) << built.error();
    app = std::move(*built);
    app->start();
    shell::WindowOptions main;
    // ask() sends its calls from the window with this label, so the window has to exist first.
    main.label = "main";
    ASSERT_TRUE(app->create_window(main));
    state = app->state<app::AppState>();
    if (engine) state->engine_port.set(engine->port());
    state->server_public_key.set(fake->public_key());
    sign_in(42);
    const auto recorder = appdata.root() / "opener";
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << opened_log().string() << "'\n";
    // Owner rights include the execute bit, without which the script could not be run as a
    // program.
    std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
    env.set("PELNARA_OPENER", recorder.string());
  }

  // The plain token is kept in access so that tests can compare it with what the cloud received;
  // the state holds only the scrambled form.
  void sign_in(int user_id) {
    access = fake->issue(user_id).at("access").get<std::string>();
    state->access_token.set(security::scramble_token(access));
  }

  struct Answer {
    bool ok = false;
    Json value;
  };
  Answer ask(const std::string& cmd, Json args = Json::object()) {
    // Each call gets a new id, so an answer cannot be taken for that of an earlier call.
    auto d = pelnara::testing::ask(*app, "main", next_id++, cmd, std::move(args));
    return {d.ok, d.value};
  }

  // The addresses the browser was sent to, one argument each.
  std::vector<std::string> opened() {
    std::vector<std::string> out;
    // If nothing was opened there is no log file; the stream then fails to open and the list stays
    // empty.
    std::ifstream in(opened_log());
    for (std::string line; std::getline(in, line);) {
      EXPECT_EQ(line.rfind("1|", 0), 0u) << "one argument: " << line;
      // Cuts off the leading "1|", which the line above has checked.
      out.push_back(line.substr(2));
    }
    return out;
  }
  std::filesystem::path opened_log() const { return appdata.root() / "opened.log"; }

  // The logged cloud calls of one API path.
  std::vector<Json> calls(const std::string& path) {
    // An entry without a path counts as an empty one and so does not match a real API path.
    std::vector<Json> out;
    for (const auto& e : fake->log())
      if (e.value("path", "") == path) out.push_back(e);
    return out;
  }

  std::string db_path() const { return base::database_path()->string(); }
  // Every row of a query, each column as its JSON value.
  std::vector<Json> rows(const std::string& sql) {
    std::vector<Json> out;
    auto c = base::sqlite::Connection::open(db_path(), std::chrono::milliseconds(5000));
    EXPECT_TRUE(c) << c.error();
    // The EXPECT above records the failure but does not stop a function that returns a value, so
    // the early return keeps the missing connection from being used.
    if (!c) return out;
    auto s = c->prepare(sql);
    EXPECT_TRUE(s) << s.error();
    if (!s) return out;
    while (*s->step()) {
      Json row = Json::array();
      for (int i = 0; i < s->column_count(); ++i) row.push_back(base::sqlite::value_to_json<Json>(s->column(i)));
      out.push_back(std::move(row));
    }
    return out;
  }
  void exec(const std::string& sql) {
    auto c = base::sqlite::Connection::open(db_path(), std::chrono::milliseconds(5000));
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec(sql)) << sql;
  }

  // A zero wait only looks for a stored wake-up and uses it up: after one notification the first
  // call returns true and the next one false.
  bool worker_woken() { return app->state<app::SyncTrigger>()->notifier->wait_for(std::chrono::milliseconds(0)); }

  // Members are destroyed in reverse order, so the app and the Engine are gone before the
  // variables are restored and the folder is removed.
  TempAppData appdata;
  ScopedEnv env;
  std::unique_ptr<EngineProcess> engine;
  std::unique_ptr<shell::HeadlessApp> app;
  std::shared_ptr<app::AppState> state;
  std::string access;
  std::uint64_t next_id = 1;
};

}  // namespace pelnara::testing
