// The upload-sync worker against the stand-in cloud and a database whose
// schema the real Engine created.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "../test_support.hpp"
#include "pelnara/base/app_data.hpp"
#include "pelnara/base/sqlite.hpp"
#include "pelnara/testing/engine_process.hpp"
#include "pelnara/testing/fake_cloud_suite.hpp"
#include "pelnara_server/sync_worker.hpp"
#include "security/security.hpp"

namespace pelnara::testing {
namespace {

using nlohmann::json;
namespace sql = base::sqlite;

// The worker runs on a thread of its own, and its console lines and sleeps all go into one list.
// Tests wait for a line in that list before they look at the cloud or the database, so they do not
// depend on how fast the worker is.
class SyncWorkerTest : public FakeCloudSuite {
 protected:
  void SetUp() override {
    reset_cloud();
    {
      // The Engine creates the shared schema; the desktop side has none of its own.
      EngineProcess engine(PELNARA_ENGINE_BINARY, appdata.root());
      ASSERT_TRUE(engine.wait_running()) << engine.error_output();
    }
    db_path = base::database_path()->string();
    auto tokens = fake->issue(42);
    state->access_token.set(security::scramble_token(tokens.at("access").get<std::string>()));
    state->server_public_key.set(fake->public_key());
  }

  void TearDown() override {
    // The flag has to be set before the join, since it is what tells the worker to end. The join
    // is needed because destroying a running std::thread ends the process; joinable() covers a
    // test that failed before start().
    stop = true;
    if (worker.joinable()) worker.join();
  }

  // Row i is named img<i>.jpg and has size 1000 + i. Ids begin at 1 in the new database, so
  // img0.jpg has local_id 1.
  void seed(int rows) {
    auto c = sql::Connection::open(db_path, std::chrono::milliseconds(5000));
    ASSERT_TRUE(c);
    // One transaction makes all rows visible together, so a worker cannot see half a backlog.
    sql::ImmediateTransaction t(*c);
    for (int i = 0; i < rows; ++i) {
      auto s = c->prepare(
          "INSERT INTO file_uploads_v4 (project_id, full_path, file_name, folder_path, file_size, s3_path, status) "
          "VALUES ('p1', ?1, ?2, 'Wedding', ?3, ?4, 'uploaded')");
      ASSERT_TRUE(s);
      const std::string name = "img" + std::to_string(i) + ".jpg";
      ASSERT_TRUE(s->bind_all({"/photos/" + name, name, std::int64_t{1000 + i}, "bucket/p1/" + name}));
      ASSERT_TRUE(s->run());
    }
    ASSERT_TRUE(t.commit());
  }

  void exec(const std::string& text) {
    auto c = sql::Connection::open(db_path, std::chrono::milliseconds(5000));
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec(text));
  }

  std::int64_t count(const std::string& where) {
    auto c = sql::Connection::open(db_path, std::chrono::milliseconds(5000));
    auto s = c->prepare("SELECT COUNT(*) FROM file_uploads_v4 WHERE " + where);
    EXPECT_TRUE(s->step());
    return std::get<std::int64_t>(s->column(0));
  }

  void start() {
    cloud::SyncWorkerOptions o;
    // Records the delay that was asked for but sleeps only 20 ms: a retry after 5000 ms comes
    // quickly, and the loop still does not spin.
    o.sleep = [this](std::chrono::milliseconds d) {
      record("sleep " + std::to_string(d.count()));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    o.out = [this](const std::string& l) { record(l); };
    // The prefix keeps error lines apart from normal ones in the shared list.
    o.err = [this](const std::string& l) { record("ERR " + l); };
    o.stopped = [this] { return stop.load(); };
    o.cloud.timeout = std::chrono::milliseconds(3000);
    // The thread gets copies of its arguments, but the callbacks inside the options keep a pointer
    // to this fixture. The worker must therefore be joined before the fixture goes away.
    worker = std::thread(cloud::upload_sync_worker, state, db_path, trigger, o);
  }

  void record(const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
    changed.notify_all();
  }
  // Waits until `line` has been written `times` times.
  bool wait_for_line(const std::string& line, std::size_t times) {
    // Lines are counted from the start of the test and are not used up. To wait for a second
    // occurrence, ask for 2.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] {
      return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line)) >= times;
    });
  }
  // Returns a copy, so a test can search it while the worker goes on writing.
  std::vector<std::string> console() {
    std::lock_guard lock(mutex);
    return lines;
  }
  std::vector<json> sync_calls() {
    std::vector<json> out;
    for (const auto& e : fake->log()) {
      if (e.at("path") == "sync-uploaded-files/") out.push_back(e);
    }
    return out;
  }

  // Written when a pass finds nothing left to report, which makes it the tests' sign that the
  // worker is done for now.
  static inline const std::string kAsleep = "\xE2\x9C\x85 All records synced. Worker going to sleep...";
  TempAppData appdata;
  std::string db_path;
  std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
  std::shared_ptr<app::Notifier> trigger = std::make_shared<app::Notifier>();
  // Atomic because the test's thread sets it while the worker's thread reads it.
  std::atomic<bool> stop{false};
  std::thread worker;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
};

TEST(SyncWorkerConsole, WritesEveryLineWholeAndPrintable) {
  const auto options = cloud::default_sync_worker_options();
  ::testing::internal::CaptureStdout();
  // Control characters come out as visible escapes: ESC as \x1b and the inner newline as \x0a. One
  // message thus stays one line and cannot pass for a second one; the only real newline is the one
  // added at the end.
  options.out("synced \x1b]0;title\x07\nINFO: forged");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "synced \\x1b]0;title\\x07\\x0aINFO: forged\n");
  ::testing::internal::CaptureStderr();
  options.err("DB Open Error: \x7f");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "DB Open Error: \\x7f\n");
}

TEST_F(SyncWorkerTest, ReportsABacklogInWindowsOf200InTheBodyThenSleepsUntilWoken) {
  // 450 rows make windows of 200, 200 and 50.
  seed(450);
  start();
  ASSERT_TRUE(wait_for_line(kAsleep, 1));

  const json batches = fake->get("sync-batches");
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), 200u);
  EXPECT_EQ(batches[1].size(), 200u);
  EXPECT_EQ(batches[2].size(), 50u);
  EXPECT_EQ(batches[0][0], json::parse(R"({"local_id":1,"project_id":"p1","full_path":"/photos/img0.jpg",
      "file_name":"img0.jpg","folder_path":"Wedding","file_size":1000,"s3_path":"bucket/p1/img0.jpg"})"));
  // The last entry is the 50th of the third window: 200 + 200 + 50 = 450, so the rows went out in
  // the order of their ids.
  EXPECT_EQ(batches[2][49]["local_id"], 450);
  for (const auto& call : sync_calls()) {
    const auto& headers = call.at("headers");
    // The report must travel in the body; find() returning end() means that the header is absent.
    EXPECT_EQ(std::find(headers.begin(), headers.end(), "x-encrypted-payload"), headers.end());
    EXPECT_GT(call.at("bodyLength").get<int>(), 0);
    EXPECT_EQ(call.at("method"), "POST");
  }
  EXPECT_EQ(count("is_synced = 0"), 0);
  EXPECT_TRUE(wait_for_line("\xE2\x9C\x85 Successfully synced & updated 50 records.", 1));

  // A wake-up gives exactly one more pass, which finds nothing.
  trigger->notify_one();
  ASSERT_TRUE(wait_for_line(kAsleep, 2));
  EXPECT_EQ(fake->get("sync-batches").size(), 3u);
  const auto out = console();
  // The last three lines are the whole of the second pass: woken, nothing found, asleep again.
  const std::vector<std::string> tail(out.end() - 3, out.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"\xF0\x9F\x94\x94 Worker woke up for new uploads.",
                                            "\xF0\x9F\x94\x8D DEBUG: DB se 0 pending records mile.", kAsleep}));
}

TEST_F(SyncWorkerTest, RefusedReportIsRetriedAfterFiveSecondsAndRowsStayUnmarked) {
  seed(3);
  // Only one refusal is scripted, so the second attempt gets the cloud's normal answer.
  fake->script("sync-uploaded-files/", json::array({{{"status", 500}, {"raw", {{"detail", "down"}}}}}));
  start();
  ASSERT_TRUE(wait_for_line(kAsleep, 1));
  const auto out = console();
  EXPECT_EQ(std::count(out.begin(), out.end(), "\xE2\x9D\x8C Sync failed. Retrying in 5 seconds..."), 1);
  EXPECT_EQ(std::count(out.begin(), out.end(), "sleep 5000"), 1);
  // One refused call and one accepted. The rows are marked only after the accepted one, so the
  // retry sends the same three again.
  EXPECT_EQ(sync_calls().size(), 2u);
  EXPECT_EQ(count("is_synced = 1"), 3);
}

TEST_F(SyncWorkerTest, NullsAreReportedAndUnmappableRowsSkippedPast) {
  seed(2);
  // NULL columns must reach the cloud as JSON null; the row is neither skipped nor filled with
  // defaults.
  exec("UPDATE file_uploads_v4 SET s3_path = NULL, file_size = NULL WHERE rowid = 1");
  // A blob where a text belongs cannot be reported.
  exec("INSERT INTO file_uploads_v4 (project_id, full_path) VALUES ('p1', x'00ff')");
  start();
  ASSERT_TRUE(wait_for_line(kAsleep, 1));
  const json batches = fake->get("sync-batches");
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].size(), 2u);
  EXPECT_EQ(batches[0][0]["s3_path"], nullptr);
  EXPECT_EQ(batches[0][0]["file_size"], nullptr);
  EXPECT_EQ(count("is_synced = 0"), 1);  // the blob row: never sent, never marked
  trigger->notify_one();
  // The blob row is still unsynced, yet the worker gets to sleep again. A row that cannot be
  // reported must neither hold up the queue nor lead to an empty report.
  ASSERT_TRUE(wait_for_line(kAsleep, 2));
  EXPECT_EQ(fake->get("sync-batches").size(), 1u);
}

TEST_F(SyncWorkerTest, MarkingFailureAfterAReportPausesBeforeResending) {
  seed(1);
  // A second connection holding the write lock beyond the 5-second wait.
  auto holder = sql::Connection::open(db_path, std::chrono::milliseconds(5000));
  ASSERT_TRUE(holder);
  // The immediate transaction takes the write lock at once but still lets others read. The worker
  // can therefore read and report its row and fails only when it marks it.
  sql::ImmediateTransaction lock(*holder);
  ASSERT_TRUE(lock.begun());
  start();
  // The worker first waits up to 5 seconds for the lock; the 20 seconds of wait_for_line() leave
  // room for that.
  ASSERT_TRUE(wait_for_line("sleep 5000", 1));
  EXPECT_EQ(sync_calls().size(), 1u);
  const auto out = console();
  EXPECT_NE(std::find(out.begin(), out.end(), "\xE2\x9D\x8C Could not mark the synced rows. Retrying in 5 seconds..."),
            out.end());
}

}  // namespace
}  // namespace pelnara::testing
