// The manual server sync against the stand-in cloud, on a database whose
// schema and photo rows the real Engine wrote.
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "../common/engine_cloud_fixture.hpp"
#include "common/commands.hpp"
#include "pelnara/base/image_encoders.hpp"
#include "pelnara/testing/eventually.hpp"
#include "server_data_sync/commands.hpp"
#include "server_data_sync/server_sync.hpp"

namespace pelnara::testing {
namespace {

using nlohmann::json;

// Writes a real JPEG through a raw descriptor, since the encoder takes an open one. The ASSERT
// macros leave just this function, so a failure here is recorded while the calling test runs on.
void write_photo(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  auto written = base::encode_jpeg(
      8, 8,
      [](std::span<std::uint8_t> out) -> Result<void> {
        for (auto& b : out) b = 128;
        return {};
      },
      {}, fd);
  ::close(fd);
  // Checked after the close, so the descriptor is released even when encoding failed.
  ASSERT_TRUE(written) << written.error();
}

// Cloud texts (error replies, ids) reach the console; none may forge a line
// or send a terminal control sequence.
TEST(ServerSyncConsole, WritesEveryLineWholeAndPrintable) {
  const auto console = server_data_sync::default_console();
  ::testing::internal::CaptureStdout();
  console.out("\xE2\x9C\x85 status \x1b[2J\nINFO: forged");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\xE2\x9C\x85 status \\x1b[2J\\x0aINFO: forged\n");
  ::testing::internal::CaptureStderr();
  console.err(
      "Failed: \r\x07"
      "bell");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed: \\x0d\\x07bell\n");
}

class ServerSync : public EngineCloudTest {
 protected:
  void SetUp() override {
    start([](dispatcher::Registry& r) {
      common::register_commands(r);
      server_data_sync::register_commands(r);
    });
  }

  std::string stored_timestamp() { return rows("SELECT last_sync_timestamp FROM sync_metadata")[0][0]; }
  // The timestamps the update requests sent, in order.
  std::vector<std::string> sent_timestamps() {
    std::vector<std::string> out;
    // The recorded calls cover the whole test, not the latest run, so the list grows from one sync
    // to the next.
    for (const auto& call : calls(server_data_sync::kUpdatesPath)) {
      EXPECT_EQ(call.at("transport"), "body");
      out.push_back(call.at("request").at("last_sync_timestamp"));
    }
    return out;
  }
  void pages(const json& list) { fake->post("server-updates", {{"pages", list}}); }
  // The choices `s`, `f` and `c` are JSON values rather than numbers and text, so a test can send
  // the wrong type on purpose. The file name `n` is cut from `fp`; the sync later joins `sp`, a
  // slash and `n` into s3_path.
  static json record(const std::string& project, const std::string& fp, json s, json f = 0, json c = "") {
    return {{"id", project},
            {"fp", fp},
            {"n", std::filesystem::path(fp).filename().string()},
            {"sp", "Asha_2024-05-01/Shoot"},
            {"s", std::move(s)},
            {"f", std::move(f)},
            {"c", std::move(c)},
            {"lp", "Shoot"},
            {"size", 1234}};
  }

  // Two photos of project P1 uploaded by the Engine's job.
  std::filesystem::path upload_two_photos() {
    const auto photos = appdata.root() / "Shoot";
    write_photo(photos / "a.jpg");
    write_photo(photos / "b.jpg");
    const json start{
        {"project_id", "P1"}, {"main_path", photos.string()}, {"party_name", "Asha"}, {"function_date", "2024-05-01"}};
    // EXPECT is used in this function because ASSERT cannot return from a function that has a
    // result.
    EXPECT_TRUE(ask("start_cloud_sync", {{"payload", start}}).ok);
    // The upload runs on after the command has answered, so the rows can be relied on once the
    // status says completed. An answer without a status counts as not finished.
    EXPECT_TRUE(eventually([&] {
      return ask("get_sync_status", {{"projectId", "P1"}}).value.value("status", "") == "completed";
    }));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM file_uploads_v4")[0][0], 2);
    return photos;
  }
};

TEST_F(ServerSync, ProjectsReplaceTheirRowsWithIdAndLimitAsTextAndThePaidStateRead) {
  // Gives the sync a row to replace: P1 starts as "Local" with limit 10 and "Created", and must
  // end as "N" with 25 and "Active".
  ASSERT_TRUE(ask("db_create_project", {{"payload",
                                         {{"id", "P1"},
                                          {"name", "Local"},
                                          {"date", "2024-05-01"},
                                          {"type", "Wedding"},
                                          {"limit", 10},
                                          {"status", "Created"}}}})
                  .ok);
  struct Case {
    json id, paid;
    std::int64_t stored;
  };
  // Expected reading of the paid state: an integer is kept as it is, so 7 and -2 survive; true and
  // the texts "1" and " TRUE ", with blanks and letter case ignored, give 1; other text, a
  // fraction and null give 0.
  const std::vector<Case> cases{
      {"P1", " TRUE ", 1}, {"P2", "yes", 0}, {"P3", 7, 7},          {"P4", true, 1},
      {"P5", false, 0},    {"P6", "1", 1},   {"P7", 2.5, 0},        {"P8", nullptr, 0},
      {"P9", "0", 0},      {"P10", -2, -2},  {1700000000123, 1, 1}, {1700000000124, 0, 0},
  };
  json projects = json::array();
  for (const auto& c : cases)
    projects.push_back({{"id", c.id},
                        {"name", "N"},
                        {"date", "2024-06-01"},
                        {"type", "Birthday"},
                        {"limit", 25},
                        {"payment_status", c.paid}});
  // Wrong or absent fields fall back one by one: the number 3 as a name becomes empty text, while
  // the text "40" still gives limit 40.
  projects.push_back({{"id", "P11"}, {"name", 3}, {"limit", "40"}});  // no paid state at all
  fake->post("projects", {{"projects", projects}});

  ::testing::internal::CaptureStdout();
  const auto synced = ask("manual_server_sync");
  const std::string console = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(synced.ok) << synced.value;
  // Projects are not counted: no page of choices was posted, so the count stays 0 although 13
  // projects arrived.
  EXPECT_EQ(synced.value, json({{"success", true}, {"updated_count", 0}}));
  EXPECT_NE(console.find("payment status from server: \" TRUE \"\n"), std::string::npos) << console;
  EXPECT_NE(console.find("payment status from server: null\n"), std::string::npos) << console;
  EXPECT_EQ(calls(server_data_sync::kProjectsPath).at(0).at("transport"), "body");

  for (const auto& c : cases) {
    // Numeric ids are looked up by their text form, 1700000000123 as '1700000000123', which is how
    // the rows are keyed.
    const std::string id = server_data_sync::id_text(c.id);
    const auto row =
        rows("SELECT payment_status, status, typeof(id), \"limit\", name FROM projects WHERE id = '" + id + "'");
    ASSERT_EQ(row.size(), 1u) << id;
    EXPECT_EQ(row[0], json({c.stored, "Active", "text", 25, "N"})) << id << " " << c.paid;
  }
  EXPECT_EQ(rows("SELECT id, name, date, type, \"limit\", payment_status FROM projects WHERE id = 'P11'")[0],
            json({"P11", "", "", "", 40, 0}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM projects")[0][0], cases.size() + 1);
  // Numeric ids keep their projects apart and the Engine lists them.
  const auto listed = ask("db_get_projects").value;
  EXPECT_EQ(listed.size(), cases.size() + 1);
}

TEST_F(ServerSync, ClientChoicesUpdateTheEnginesRowsAndAddTheMissingOnes) {
  const auto photos = upload_two_photos();
  // The four records cover an update with valid values, an update with wrong types, a photo
  // unknown to the table, and a record with nothing but a numeric id.
  pages(json::array({{{"records",
                       {record("P1", (photos / "a.jpg").string(), 1, 1, "Love it"),
                        record("P1", (photos / "b.jpg").string(), true, "1"),
                        record("P1", (photos / "c.jpg").string(), 1, 0, "from the web"),
                        {{"id", 1700000000123}}}},
                      {"new_timestamp", "2024-06-01T10:00:00Z"}}}));
  const auto synced = ask("manual_server_sync");
  ASSERT_TRUE(synced.ok) << synced.value;
  EXPECT_EQ(synced.value, json({{"success", true}, {"updated_count", 4}}));
  EXPECT_EQ(stored_timestamp(), "2024-06-01T10:00:00Z");
  EXPECT_EQ(sent_timestamps(), std::vector<std::string>{server_data_sync::kNeverSynced});

  // The numeric indexes below follow this column order: 1 is the path, 2 selected, 3 favourite, 4
  // comment, 5 synced and 10 status.
  const auto table = rows(
      "SELECT project_id, full_path, selected, is_favorite, comment, is_synced, file_name, folder_path, file_size, "
      "s3_path, status FROM file_uploads_v4 ORDER BY rowid");
  ASSERT_EQ(table.size(), 4u) << "two updated, two added";
  const auto row_of = [&](const std::string& path) {
    for (const auto& r : table)
      if (r[1] == path) return r;
    return json();
  };
  const json a = row_of((photos / "a.jpg").string());
  // The upload state written by the Engine survives the update; the two added rows have a null
  // status instead.
  EXPECT_EQ(json({a[2], a[3], a[4], a[5], a[10]}), json({1, 1, "Love it", 1, "Uploaded"})) << a;
  // A boolean or a text is not an integer: 0.
  const json b = row_of((photos / "b.jpg").string());
  EXPECT_EQ(json({b[2], b[3], b[4], b[5]}), json({0, 0, "", 1})) << b;
  EXPECT_EQ(row_of((photos / "c.jpg").string()),
            json({"P1", (photos / "c.jpg").string(), 1, 0, "from the web", 1, "c.jpg", "Shoot", 1234,
                  "Asha_2024-05-01/Shoot/c.jpg", nullptr}));
  // Missing fields get empty or zero defaults; the lone slash in s3_path is the join of an empty
  // `sp` and an empty `n`.
  EXPECT_EQ(row_of(""), json({"1700000000123", "", 0, 0, "", 1, "", "", 0, "/", nullptr}));
}

TEST_F(ServerSync, PagesAreAppliedOneByOneAndAFailureKeepsTheLastCommittedTimestamp) {
  pages(json::array({{{"records", {record("P1", "/p/1.jpg", 1)}}, {"new_timestamp", "T1"}},
                     {{"records", {record("P1", "/p/2.jpg", 1), record("P1", "/p/3.jpg", 0)}}, {"new_timestamp", "T2"}},
                     {{"records", {record("P1", "/p/4.jpg", 1)}}, {"new_timestamp", "T3"}}}));
  // One entry answers one request: the two empty objects let pages 1 and 2 through unchanged, and
  // the third request gets status 500.
  fake->script(server_data_sync::kUpdatesPath,
               json::array({json::object(), json::object(), {{"status", 500}, {"raw", {{"detail", "down"}}}}}));
  const auto failed = ask("manual_server_sync");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "Server connection failed: Server Error: {\"detail\":\"down\"}");
  // Timestamp and rows of a page stand or fall together: T2 with its two photos is kept, giving 1
  // + 2 = 3 rows, and nothing of page 3.
  EXPECT_EQ(stored_timestamp(), "T2");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM file_uploads_v4")[0][0], 3);

  // The next run resumes at the page not yet applied.
  const auto resumed = ask("manual_server_sync");
  ASSERT_TRUE(resumed.ok) << resumed.value;
  EXPECT_EQ(resumed.value.at("updated_count"), 1);
  EXPECT_EQ(stored_timestamp(), "T3");
  // T2 appears twice because the failed request had already sent it.
  EXPECT_EQ(sent_timestamps(), (std::vector<std::string>{server_data_sync::kNeverSynced, "T1", "T2", "T2"}));

  // An empty first page changes nothing.
  const auto idle = ask("manual_server_sync");
  EXPECT_EQ(idle.value, json({{"success", true}, {"updated_count", 0}}));
  EXPECT_EQ(stored_timestamp(), "T3");
  EXPECT_EQ(sent_timestamps().back(), "T3");
}

// More pages announced under the timestamp just sent would bring the same
// page back for ever: the page is applied, then the sync stops with its text.
TEST_F(ServerSync, RepeatedPageFailsWithItsTextAfterApplyingIt) {
  exec("UPDATE sync_metadata SET last_sync_timestamp = 'T5'");
  // Three ways for the next request to be the same again: no new timestamp, the one just sent, and
  // a number where text is expected.
  const std::vector<json> replies{
      {{"status", "success"}, {"records", {record("P1", "/p/1.jpg", 1)}}, {"has_more", true}},
      {{"status", "success"}, {"records", {record("P1", "/p/2.jpg", 1)}}, {"has_more", true}, {"new_timestamp", "T5"}},
      {{"status", "success"}, {"records", {record("P1", "/p/3.jpg", 1)}}, {"has_more", true}, {"new_timestamp", 9}},
  };
  for (std::size_t i = 0; i < replies.size(); ++i) {
    fake->script(server_data_sync::kUpdatesPath, json::array({{{"result", replies[i]}}}));
    const auto answer = ask("manual_server_sync");
    EXPECT_FALSE(answer.ok) << replies[i];
    EXPECT_EQ(answer.value, std::string(server_data_sync::kRepeatedPage) + "T5)");
    EXPECT_EQ(sent_timestamps().size(), i + 1) << "one request per run";
    EXPECT_EQ(rows("SELECT COUNT(*) FROM file_uploads_v4")[0][0], i + 1) << "the page itself is applied";
  }
  EXPECT_EQ(stored_timestamp(), "T5");
  EXPECT_EQ(sent_timestamps(), (std::vector<std::string>{"T5", "T5", "T5"}));
}

TEST_F(ServerSync, ProjectListFailureStillSyncsTheChoices) {
  // The 401 ends up as LOGIN_REQUIRED on the error stream, while the answer stays a success with
  // the one applied choice.
  fake->script(server_data_sync::kProjectsPath, json::array({{{"status", 401}, {"result", {{"detail", "no"}}}}}));
  pages(json::array({{{"records", {record("P1", "/p/1.jpg", 1)}}, {"new_timestamp", "T1"}}}));
  ::testing::internal::CaptureStderr();
  const auto synced = ask("manual_server_sync");
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(synced.value, json({{"success", true}, {"updated_count", 1}}));
  EXPECT_NE(errors.find("Failed to fetch projects from server: LOGIN_REQUIRED\n"), std::string::npos) << errors;
}

TEST_F(ServerSync, PageThatCannotBeStoredFailsAndKeepsTheEarlierPages) {
  pages(json::array({{{"records", {record("P1", "/p/1.jpg", 1)}}, {"new_timestamp", "T1"}},
                     {{"records", {record("P1", "/p/2.jpg", 1)}}, {"new_timestamp", "T2"}}}));
  // The second request finds another writer holding the database beyond the
  // 5-second wait.
  fake->script(server_data_sync::kUpdatesPath, json::array({json::object(), {{"delayMs", 300}}}));
  // Must be a connection of its own, as SQLite locks exclude other connections; declared before
  // `lock` so that it outlives the transaction.
  auto holder = base::sqlite::Connection::open(db_path(), std::chrono::milliseconds(5000));
  ASSERT_TRUE(holder);
  std::optional<base::sqlite::ImmediateTransaction> lock;
  std::thread locker([&] {
    // The request is recorded before its delayed reply goes out, so the lock is taken inside those
    // 300 ms, after page 1 is committed and before page 2 is written.
    ASSERT_TRUE(eventually([&] { return sent_timestamps().size() == 2; }));
    lock.emplace(*holder);
  });
  const auto failed = ask("manual_server_sync");
  locker.join();
  // Read after the join. Without a transaction that really began, the failure below would prove
  // nothing about the lock.
  ASSERT_TRUE(lock && lock->begun());
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "Database Chunk Error: database is locked");
  lock.reset();
  // Page 2 leaves neither its photo nor its timestamp, so the next sync can fetch it again.
  EXPECT_EQ(stored_timestamp(), "T1");
  EXPECT_EQ(rows("SELECT full_path FROM file_uploads_v4"), std::vector<json>{json({"/p/1.jpg"})});
}

}  // namespace
}  // namespace pelnara::testing
