// The setup step's parts: the stored session and the Engine's start.
#include <gtest/gtest.h>

#include <csignal>

#include "../test_support.hpp"
#include "boot/setup.hpp"
#include "pelnara/base/app_data.hpp"
#include "pelnara/base/file_io.hpp"
#include "pelnara/base/sqlite.hpp"
#include "pelnara/testing/engine_process.hpp"
#include "pelnara/testing/eventually.hpp"
#include "pelnara/testing/fake_cloud.hpp"
#include "pelnara/testing/program_sandbox.hpp"
#include "pelnara/testing/scoped_env.hpp"
#include "program/startup.hpp"
#include "security/security.hpp"

namespace pelnara::testing {
namespace {

using nlohmann::json;

// Brings a stored token back to plain text for comparison; an empty field stays nullopt, so "no
// token" and "empty token" remain distinct.
std::optional<std::string> token(const app::Guarded<app::ScrambledToken>& field) {
  auto bytes = field.get();
  if (!bytes) return std::nullopt;
  return security::unscramble_token(*bytes);
}

TEST(StoredSession, SealedThenPlainForms) {
  const std::string at = security::encrypt_local("access-1"), rt = security::encrypt_local("refresh-1");
  struct Case {
    std::string name;
    std::optional<json> file;
    std::optional<std::string> access, refresh;
  };
  // Sealed tokens count only as a pair: if rt is missing or damaged, the good at is dropped too.
  // Plain members are then applied one by one over that result, so a plain access token can stand
  // beside a sealed refresh token. Members that are not strings are ignored.
  const std::vector<Case> cases{
      {"sealed", json{{"at", at}, {"rt", rt}, {"locked", true}}, "access-1", "refresh-1"},
      {"sealed without rt", json{{"at", at}}, std::nullopt, std::nullopt},
      {"sealed with a damaged rt", json{{"at", at}, {"rt", rt.substr(0, rt.size() - 4) + "AAAA"}}, std::nullopt,
       std::nullopt},
      {"plain wins over sealed", json{{"at", at}, {"rt", rt}, {"auth_token", "plain-a"}}, "plain-a", "refresh-1"},
      {"plain access only", json{{"auth_token", "plain-a"}}, "plain-a", std::nullopt},
      {"plain members of other types", json{{"auth_token", 5}, {"refresh_token", nullptr}}, std::nullopt, std::nullopt},
      {"no file", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempAppData appdata;
    // The folder is made for every case, so "no file" tests a missing auth.json and not a missing
    // folder.
    std::filesystem::create_directories(appdata.app_folder());
    if (c.file) {
      ASSERT_TRUE(base::write_file_atomic(appdata.app_folder() / "auth.json", c.file->dump()));
    }
    // A fresh state for each case, or tokens of the previous one could pass for loaded ones.
    app::AppState state;
    boot::load_stored_session(state, appdata.app_folder());
    EXPECT_EQ(token(state.access_token), c.access);
    EXPECT_EQ(token(state.refresh_token), c.refresh);
  }
  app::AppState none;
  // No app folder at all is accepted too and simply leaves the session empty.
  boot::load_stored_session(none, std::nullopt);
  EXPECT_FALSE(none.access_token.get());
}

TEST(EngineStart, MissingExecutableStartsNothing) {
  auto app = shell::HeadlessApp::create(program::assemble({}, {}), program_context());
  ASSERT_TRUE(app);
  // A failed start returns false and leaves the child unset, so the exit handling later finds
  // nothing to kill.
  EXPECT_FALSE(boot::start_engine(**app, "/nonexistent/bin/engine/Pelnara Engine"));
  EXPECT_FALSE((*app)->state<app::EngineState>()->child.get());
}

TEST(EngineStart, RealEngineAnnouncesItsPortAndEndsAtExit) {
  ScopedSandboxEnvironment sandbox;  // the Engine inherits this process's environment
  auto built = shell::HeadlessApp::create(program::assemble({}, {}), program_context());
  ASSERT_TRUE(built);
  auto& app = **built;
  ASSERT_TRUE(boot::start_engine(app, PELNARA_ENGINE_BINARY));
  auto child = app.state<app::EngineState>()->child.get();
  ASSERT_TRUE(child);
  auto state = app.state<app::AppState>();
  // The port arrives some time after start_engine() has returned, and until then it reads 0. That
  // is why it is polled.
  EXPECT_TRUE(eventually([&] { return state->engine_port.get() != 0; }, std::chrono::seconds(10)))
      << "no port announced";
  const int pid = child->pid();
  program::on_run_event(app, shell::RunEvent::Exit);
  // Signal 0 sends nothing and only asks whether the process exists. An ended child that has not
  // been waited for still exists in this sense, so passing means that it was also reaped.
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(5))) << "the Engine still runs";
}

TEST(SetupHook, SyncWorkerUsesTheEngineDatabaseInAFolderNamedInNoEncoding) {
  TempAppData scratch;
  // Bytes that are not UTF-8, as a folder on Linux may be named.
  const auto data = scratch.root() / "Studio-\xff\xfe-Daten";
  std::filesystem::create_directories(data);
  ScopedEnv env;
  // The path is passed on as raw bytes. A conversion through UTF-8 anywhere on the way would lead
  // to another folder or fail.
  env.set("APPDATA", data.string());
  // The other variables that can name a data folder also point into the scratch folder, so a
  // fallback to one of them stays inside the test and misses the Engine's database.
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
    env.set(name, (scratch.root() / name).string());
  }
  {
    // The Engine makes the shared database and its schema.
    EngineProcess engine(PELNARA_ENGINE_BINARY, data);
    ASSERT_TRUE(engine.wait_running()) << engine.error_output();
  }
  // Worked out from the variables set above, so the next check shows that the Engine and the
  // desktop side agree on the folder.
  const auto db = base::database_path().value();
  ASSERT_TRUE(std::filesystem::exists(db));
  auto connection = base::sqlite::Connection::open(db.string(), std::chrono::milliseconds(5000));
  ASSERT_TRUE(connection);
  // The row is uploaded but not yet reported; the poll below waits for its is_synced to become 1.
  ASSERT_TRUE(connection->exec("INSERT INTO file_uploads_v4 (project_id, full_path, file_name, folder_path, "
                               "file_size, s3_path, status) VALUES ('p1', '/photos/a.jpg', 'a.jpg', 'Wedding', 7, "
                               "'bucket/p1/a.jpg', 'uploaded')"));

  FakeCloud cloud;
  env.set("PELNARA_CLOUD_URL", cloud.base_url());
  auto built = shell::HeadlessApp::create(program::assemble({}, {}), program_context());
  ASSERT_TRUE(built);
  auto& app = **built;
  auto state = app.state<app::AppState>();
  // Token and key are in place before setup_app(), so the worker finds a complete session on its
  // first pass.
  state->access_token.set(security::scramble_token(cloud.issue(42).at("access").get<std::string>()));
  state->server_public_key.set(cloud.public_key());
  boot::SetupOptions options;
  // Names a file that does not exist, so setup starts no Engine and the test is about the worker
  // alone.
  options.engine_executable = scratch.root() / "no-engine";
  boot::setup_app(app, app.state<app::SyncTrigger>()->notifier, options);

  const bool reported = eventually(
      [&] {
        // value_or(false) turns a failed step, such as a briefly locked database, into "not yet",
        // and the next poll tries again.
        auto s = connection->prepare("SELECT COUNT(*) FROM file_uploads_v4 WHERE is_synced = 1");
        return s && s->step().value_or(false) && std::get<std::int64_t>(s->column(0)) == 1;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(50));
  EXPECT_TRUE(reported) << "the upload-sync worker did not find the row in the Engine's database";
  EXPECT_EQ(cloud.get("sync-batches").size(), 1u);
}

}  // namespace
}  // namespace pelnara::testing
