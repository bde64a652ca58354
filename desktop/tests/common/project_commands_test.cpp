// The Zudod Odezir project commands against the stand-in cloud and the real
// Engine.
#include <fcntl.h>
#include <unistd.h>

#include "common/commands.hpp"
#include "common/project_commands.hpp"
#include "engine_cloud_fixture.hpp"
#include "pelnara/base/image_encoders.hpp"
#include "pelnara/testing/eventually.hpp"
#include "pelnara_server/cloud_client.hpp"
#include "py_bridge/engine_client.hpp"

namespace pelnara::testing {
namespace {

using nlohmann::json;

// Every test gets a freshly built fixture, so scripted replies, opened pages and stored rows are
// set up again for each one. The tests drive the commands by name through ask() and then look at
// both ends: calls() for what reached the cloud, projects() and rows() for what the Engine stored.
class ProjectCommands : public EngineCloudTest {
 protected:
  void SetUp() override { start(common::register_commands); }

  // The id is a json value because tests pass both numbers and strings; the default is a number,
  // yet it reads back from the table as the text "1700000000123".
  static json project(json id = 1700000000123, const std::string& name = "Asha & Ravi") {
    return {{"id", std::move(id)}, {"name", name},           {"date", "2024-05-01"}, {"type", "Wedding"},
            {"limit", 50},         {"expiry", "2024-06-01"}, {"status", "Created"}};
  }
  // The column name limit is quoted because LIMIT is an SQL keyword. A row comes back as an array
  // in the order selected, so index 0 is the id; expiry is sent by project() but not compared
  // here.
  std::vector<json> projects() { return rows("SELECT id, name, date, type, \"limit\", status FROM projects"); }
};

TEST_F(ProjectCommands, CreateCallsTheCloudInTheHeaderOpensItsPageAndWritesTheEngineRow) {
  const auto created = ask("db_create_project", {{"payload", project()}});
  ASSERT_TRUE(created.ok) << created.value;
  EXPECT_EQ(created.value, json({{"status", "success"}}));

  const auto bucket = calls("create-bucket/");
  // An assertion rather than an expectation, since the lines below index the first element.
  ASSERT_EQ(bucket.size(), 1u);
  EXPECT_EQ(bucket[0].at("method"), "POST");
  EXPECT_EQ(bucket[0].at("transport"), "header");
  // A copy, so that nonce and ts can be checked for presence and then erased. What is left must
  // equal the payload exactly, so any further added field would fail the comparison.
  json sent = bucket[0].at("request");
  EXPECT_TRUE(sent.contains("nonce") && sent.contains("ts"));
  sent.erase("nonce");
  sent.erase("ts");
  EXPECT_EQ(sent, project());

  EXPECT_EQ(opened(), std::vector<std::string>{fake->base_url() + "/check/1700000000123"});
  // The payload as the page sent it, not the cloud's copy with its stamps.
  EXPECT_EQ(projects(), (std::vector<json>{{"1700000000123", "Asha & Ravi", "2024-05-01", "Wedding", 50, "Created"}}));
}

TEST_F(ProjectCommands, ReplyWithoutACheckPageOpensNothingAndStillWritesTheRow) {
  // The scripted result holds a success status but no check_url, so there is no page to open.
  fake->script("create-bucket/", json::array({{{"result", {{"status", "success"}}}}}));
  ASSERT_TRUE(ask("db_create_project", {{"payload", project("P1")}}).ok);
  EXPECT_TRUE(opened().empty());
  EXPECT_EQ(projects().size(), 1u);
}

// Every refusal fails with its text and leaves the database as it was.
TEST_F(ProjectCommands, RefusedCreateAndUpdateFailWithTheCloudsTextAndChangeNothing) {
  // Seeds one row under P1. The loop below works on P2, so a create that slipped through would add
  // a row, and the later update of P1 would change the name "Before".
  ASSERT_TRUE(ask("db_create_project", {{"payload", project("P1", "Before")}}).ok);
  const auto before = projects();
  struct Case {
    std::string command;
    // The outer "status" is the HTTP status of the reply, while "result" is its body, which may
    // hold a "status" of its own.
    json behaviour;
    std::string error;
  };
  // A boolean true or a capitalised "Success" does not count as accepted. A text message becomes
  // the error, as with "Plan expired"; without one, or with the number 7 in its place, the
  // command's fixed text is used. A 401 gives LOGIN_REQUIRED and drops the "expired" detail.
  const std::vector<Case> cases{
      {"db_create_project",
       {{"result", {{"status", "error"}, {"message", "Storage quota reached"}}}},
       "Storage quota reached"},
      {"db_create_project", {{"result", {{"status", true}, {"message", "Plan expired"}}}}, "Plan expired"},
      {"db_create_project", {{"result", {{"status", true}}}}, common::kCreateRefused},
      {"db_create_project", {{"result", {{"message", 7}}}}, common::kCreateRefused},
      {"db_update_project", {{"result", {{"status", "failed"}}}}, common::kUpdateRefused},
      {"db_update_project", {{"result", {{"status", "Success"}, {"message", "Name taken"}}}}, "Name taken"},
      {"db_create_project", {{"status", 401}, {"result", {{"detail", "expired"}}}}, "LOGIN_REQUIRED"},
      {"db_update_project", {{"status", 401}, {"result", {{"detail", "expired"}}}}, "LOGIN_REQUIRED"},
  };
  for (const auto& c : cases) {
    // Create and update both call create-bucket/, so one script serves either command.
    fake->script("create-bucket/", json::array({c.behaviour}));
    const auto answer = ask(c.command, {{"payload", project("P2", "After")}});
    EXPECT_FALSE(answer.ok) << c.behaviour;
    EXPECT_EQ(answer.value, c.error) << c.behaviour;
  }
  // Here the refusal follows from revoking the session's own token, not from a scripted 401.
  fake->post("revoke", {{"access", access}});
  EXPECT_EQ(ask("db_update_project", {{"payload", project("P1", "After")}}).value, "LOGIN_REQUIRED");
  // The token is still revoked, yet the error is now the missing key, so the key is needed before
  // the cloud gets a chance to refuse the token.
  state->server_public_key.set(std::nullopt);
  EXPECT_EQ(ask("db_create_project", {{"payload", project("P3")}}).value, cloud::kPublicKeyMissing);
  // Comparing whole rows covers both kinds of damage: an added P2 or P3, and a changed P1.
  EXPECT_EQ(projects(), before);
  EXPECT_EQ(opened().size(), 1u) << "only the first create opened its page";
}

// Once the cloud has the project, a page that is not opened never fails the
// create: the row is written and the answer names the refusal.
TEST_F(ProjectCommands, CheckPageOfAnotherSchemeIsNotOpenedAndTheCreateNamesIt) {
  struct Case {
    std::string url, error;
  };
  const std::vector<Case> cases{
      {"javascript:alert(1)", "Refused to open the project page: scheme \"javascript\" is not http or https"},
      {"file:///etc/passwd", "Refused to open the project page: scheme \"file\" is not http or https"},
      {"MailTo:studio@example.org", "Refused to open the project page: scheme \"mailto\" is not http or https"},
      {"x-scheme+1.a-b:open", "Refused to open the project page: scheme \"x-scheme+1.a-b\" is not http or https"},
      {"/check/P1", "Refused to open the project page: it has no http or https scheme"},
      {"", "Refused to open the project page: it has no http or https scheme"},
      {"1http://example.org/", "Refused to open the project page: it has no http or https scheme"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    fake->script("create-bucket/", json::array({{{"result", {{"status", "success"}, {"check_url", c.url}}}}}));
    // The ids run from P0 to P6, because a repeated id would be refused by the Engine and the row
    // count below would fall short.
    const auto answer = ask("db_create_project", {{"payload", project("P" + std::to_string(i))}});
    EXPECT_TRUE(answer.ok) << c.url;
    EXPECT_EQ(answer.value, json({{"status", "success"}, {"page_error", c.error}})) << c.url;
  }
  EXPECT_TRUE(opened().empty());
  EXPECT_EQ(projects().size(), cases.size());
  EXPECT_EQ(calls("create-bucket/").size(), cases.size()) << "the cloud was asked each time";

  // A plain http page opens too.
  fake->script("create-bucket/",
               json::array({{{"result", {{"status", "success"}, {"check_url", "http://127.0.0.1:1/c"}}}}}));
  const auto plain = ask("db_create_project", {{"payload", project("P-plain")}});
  ASSERT_TRUE(plain.ok);
  EXPECT_EQ(plain.value, json({{"status", "success"}}));
  // Compares the whole list, so it also proves that none of the refused addresses was opened
  // earlier.
  EXPECT_EQ(opened(), std::vector<std::string>{"http://127.0.0.1:1/c"});
}

TEST_F(ProjectCommands, ABrowserThatCannotBeOpenedStillWritesTheRowAndTheAnswerSaysWhy) {
  // This program does nothing but exit with status 1, so the opener starts properly and then
  // reports failure.
  env.set("PELNARA_OPENER", "/bin/false");
  const auto answer = ask("db_create_project", {{"payload", project("P1")}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, json({{"status", "success"}, {"page_error", "/bin/false failed with exit status 1"}}));
  EXPECT_EQ(calls("create-bucket/").size(), 1u);
  EXPECT_EQ(projects().size(), 1u);

  // The Engine refusing the row after the cloud accepted: its reply, with
  // the page's refusal beside it.
  const auto again = ask("db_create_project", {{"payload", project("P1")}});
  // The second create reuses P1. The cloud accepts it, so the command still succeeds, but its
  // value is the Engine's error object with page_error added.
  ASSERT_TRUE(again.ok) << again.value;
  EXPECT_EQ(again.value.at("status"), "error");
  EXPECT_EQ(again.value.at("page_error"), "/bin/false failed with exit status 1");
  EXPECT_EQ(calls("create-bucket/").size(), 2u);
}

TEST_F(ProjectCommands, UpdateNeverOpensABrowserAndHandsOnTheEnginesReply) {
  ASSERT_TRUE(ask("db_create_project", {{"payload", project("P1")}}).ok);
  // Leaves out limit and status; the row checked below keeps 50 and "Created", so the update
  // changes just the name, date and type.
  const json change{{"id", "P1"}, {"name", "Renamed"}, {"date", "2024-07-01"}, {"type", "Birthday"}};
  const auto updated = ask("db_update_project", {{"payload", change}});
  ASSERT_TRUE(updated.ok) << updated.value;
  // A successful update yields null, unlike create, which answers with a status object.
  EXPECT_EQ(updated.value, nullptr);
  EXPECT_EQ(projects(), (std::vector<json>{{"P1", "Renamed", "2024-07-01", "Birthday", 50, "Created"}}));
  EXPECT_EQ(opened().size(), 1u) << "the create's page only";
  // The last call to create-bucket/ is the one the update made, so an update also goes to the
  // cloud first.
  EXPECT_EQ(calls("create-bucket/").back().at("transport"), "header");

  // The Engine's error object is an answer, not a failure.
  const auto unknown =
      ask("db_update_project", {{"payload", {{"id", "P9"}, {"name", "x"}, {"date", ""}, {"type", ""}}}});
  EXPECT_TRUE(unknown.ok);
  EXPECT_EQ(unknown.value, json({{"status", "error"}, {"message", "Project ID P9 not found in DB"}}));
}

TEST_F(ProjectCommands, DeleteGoesAheadWhateverTheCloudAnswersButNotWhenTheCallFails) {
  ASSERT_TRUE(ask("db_create_project", {{"payload", project("P1")}}).ok);
  ASSERT_TRUE(ask("db_create_project", {{"payload", project("P2")}}).ok);

  // A 401 fails the call itself, so the command stops before the Engine and both rows survive.
  fake->script("deleteproject", json::array({{{"status", 401}, {"result", {{"detail", "expired"}}}}}));
  EXPECT_EQ(ask("db_delete_project", {{"payload", {{"id", "P1"}}}}).value, "LOGIN_REQUIRED");
  EXPECT_EQ(projects().size(), 2u);

  // This reply arrives normally and merely reports an error, so the deletion goes ahead and the
  // refusal is just printed. Capturing must begin before the command runs and end before the
  // checks, so that their own output is not swallowed.
  fake->script("deleteproject", json::array({{{"result", {{"status", "error"}}}}}));
  ::testing::internal::CaptureStdout();
  const auto deleted = ask("db_delete_project", {{"payload", {{"id", "P1"}}}});
  const std::string console = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(deleted.ok) << deleted.value;
  EXPECT_EQ(deleted.value, json({{"status", "success"}}));
  EXPECT_NE(console.find("server response error\n"), std::string::npos) << console;
  const auto del = calls("deleteproject");
  // The earlier 401 attempt is recorded too, so index 1 is the call that led to the deletion.
  ASSERT_EQ(del.size(), 2u);
  EXPECT_EQ(del[1].at("transport"), "header");
  EXPECT_EQ(del[1].at("request").at("id"), "P1");
  EXPECT_EQ(projects().size(), 1u);
  EXPECT_EQ(projects()[0][0], "P2");
}

// Returns void because the ASSERT_ macros need it; they leave this function alone, and the calling
// test carries on.
void write_photo(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  int row = 0;
  // The encoder pulls its pixels through the callback. The captured counter makes the bytes start
  // 16 higher on each call, and the cast keeps the low eight bits, so 256 wraps to 0.
  auto written = base::encode_jpeg(
      16, 16,
      [&row](std::span<std::uint8_t> out) -> Result<void> {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(row * 16 + i);
        ++row;
        return {};
      },
      {}, fd);
  ::close(fd);
  // Checked after the descriptor is closed, so returning early on a failure does not leave it
  // open.
  ASSERT_TRUE(written) << written.error();
}

TEST_F(ProjectCommands, UploadStartsWithTheSessionTokenAndItsStatusPollsWakeTheSyncWorker) {
  const auto photos = appdata.root() / "photos";
  write_photo(photos / "a.jpg");
  write_photo(photos / "b.jpg");
  const json start{
      {"project_id", "P1"}, {"main_path", photos.string()}, {"party_name", "Asha"}, {"function_date", "2024-05-01"}};
  const auto started = ask("start_cloud_sync", {{"payload", start}});
  ASSERT_TRUE(started.ok) << started.value;
  EXPECT_EQ(started.value, json({{"status", "started"}}));
  EXPECT_FALSE(worker_woken()) << "starting an upload wakes nobody";

  json record = json::object();
  // Kept outside the polling lambda so that a failed poll can be told apart from a timeout and the
  // last record can be printed.
  bool answered = true;
  eventually(
      [&] {
        const auto polled = ask("get_sync_status", {{"projectId", "P1"}});
        answered = polled.ok;
        record = polled.value;
        // Returning true ends the wait at once when a poll fails; the assertion after the loop
        // then reports it instead of polling for the full 20 seconds.
        if (!answered) return true;
        // Reading the notification clears it, so each successful poll has to raise a new one.
        EXPECT_TRUE(worker_woken());
        return record.value("status", "") == "completed";
      },
      std::chrono::seconds(20), std::chrono::milliseconds(50));
  ASSERT_TRUE(answered) << record;
  EXPECT_EQ(record.value("total_uploaded", 0), 2) << record;
  const auto presign = calls("presigned-urls/");
  // Both photos are covered by a single request for upload addresses.
  ASSERT_EQ(presign.size(), 1u);
  EXPECT_EQ(presign[0].at("authorization"), "Bearer " + access);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM file_uploads_v4 WHERE project_id = 'P1'")[0][0], 2);

  const auto unknown = ask("get_sync_status", {{"projectId", "nobody"}});
  // An unknown project is an ordinary answer from the Engine, not a failed command, so the worker
  // is woken as well.
  EXPECT_EQ(unknown.value, json({{"status", "not_found"}}));
  EXPECT_TRUE(worker_woken()) << "the Engine call itself succeeded";

  // Without a stored token the Engine gets no Authorization header to pass on.
  state->access_token.set(std::nullopt);
  json again = start;
  // A different project id keeps this run's status and uploads apart from the finished P1 run over
  // the same photos.
  again["project_id"] = "P2";
  ASSERT_TRUE(ask("start_cloud_sync", {{"payload", again}}).ok);
  // The run ends as "completed" even though its requests for upload addresses are refused with
  // 401, as checked next.
  ASSERT_TRUE(eventually([&] {
    return ask("get_sync_status", {{"projectId", "P2"}}).value.value("status", "") == "completed";
  }));
  const auto refused = calls("presigned-urls/");
  ASSERT_GT(refused.size(), 1u);
  // Index 0 is the authorised request of the first run, so the check begins at 1.
  for (std::size_t i = 1; i < refused.size(); ++i) {
    EXPECT_FALSE(refused[i].contains("authorization"));
    EXPECT_EQ(refused[i].at("status"), 401);
  }
}

TEST_F(ProjectCommands, ListingWakesTheSyncWorkerAndAnswersTheEnginesProjects) {
  ASSERT_TRUE(ask("db_create_project", {{"payload", project("P1")}}).ok);
  const auto listed = ask("db_get_projects");
  ASSERT_TRUE(listed.ok) << listed.value;
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0].at("id"), "P1");
  EXPECT_EQ(listed.value[0].at("limit"), 50);
  EXPECT_TRUE(worker_woken());
  EXPECT_FALSE(worker_woken()) << "one notification";
}

TEST_F(ProjectCommands, BeforeTheEngineAnnouncedItsPortEveryEngineCallFails) {
  // Port 0 means that no port has been announced yet.
  state->engine_port.set(0);
  // start_cloud_sync gets an empty payload on purpose: the answer is still that the backend is
  // starting, not a complaint about absent fields.
  for (const auto& [command, args] :
       std::vector<std::pair<std::string, json>>{{"db_get_projects", json::object()},
                                                 {"db_update_project", {{"payload", project("P1")}}},
                                                 {"db_delete_project", {{"payload", {{"id", "P1"}}}}},
                                                 {"start_cloud_sync", {{"payload", json::object()}}},
                                                 {"get_sync_status", {{"projectId", "P1"}}}}) {
    const auto answer = ask(command, args);
    EXPECT_FALSE(answer.ok) << command;
    EXPECT_EQ(answer.value, py_bridge::kBackendStarting) << command;
  }
  // The cloud has accepted the create, so it answers instead of failing.
  const auto created = ask("db_create_project", {{"payload", project("P1")}});
  EXPECT_TRUE(created.ok);
  EXPECT_EQ(created.value, json({{"status", "error"}, {"message", py_bridge::kBackendStarting}}));
  // The Engine was unreachable, yet both commands had already reached the cloud: one call from the
  // update in the loop and one from the create.
  EXPECT_EQ(calls("create-bucket/").size(), 2u) << "update and create asked the cloud first";
  EXPECT_EQ(calls("deleteproject").size(), 1u);
  // This read also clears the listing's notification, which lets the last check judge the failed
  // poll alone.
  EXPECT_TRUE(worker_woken()) << "the listing notifies before its Engine call";
  ASSERT_FALSE(ask("get_sync_status", {{"projectId", "P1"}}).ok);
  EXPECT_FALSE(worker_woken()) << "a failed status poll wakes nobody";
}

}  // namespace
}  // namespace pelnara::testing
