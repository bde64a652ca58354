// The project upload job end to end: the real Engine against the stand-in
// cloud (presign calls and object storage), with the shared database.
#include <sqlite3.h>

#include <thread>

#include "../upload/photo_fixtures.hpp"
#include "e2e_fixture.hpp"
#include "pelnara/testing/eventually.hpp"
#include "pelnara/testing/fake_cloud.hpp"

using namespace pelnara::engine::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class Upload : public EngineTest {
 protected:
  pelnara::testing::FakeCloud cloud_;
  pelnara::testing::TempFolder photos_folder_;
  fs::path photos_ = photos_folder_.path() / "Shoot";
  std::string token_;

  void SetUp() override {
    engine_ = std::make_unique<EngineProcess>(PELNARA_ENGINE_BINARY, appdata_,
                                              EngineProcess::Variables{{"PELNARA_CLOUD_URL", cloud_.base_url()}});
    ASSERT_TRUE(engine_->wait_running()) << engine_->error_output();
    token_ = "Bearer " + cloud_.issue(42).at("access").get<std::string>();
  }

  void add_photos(const fs::path& folder, int count, int width, int height, const std::string& prefix = "p") {
    // Encodes one image and writes the same bytes under every name, which keeps large trees cheap
    // to build.
    const std::string bytes = jpeg_bytes(photo_like(width, height), 85);
    for (int i = 0; i < count; ++i) write_bytes(folder / (prefix + std::to_string(i) + ".jpg"), bytes);
  }

  HttpReply start(const std::string& project = "P1", std::optional<std::string> token = std::nullopt) {
    const json body = {{"project_id", project},
                       {"main_path", photos_.string()},
                       {"party_name", "Asha"},
                       {"function_date", "2024-05-01"}};
    const std::string nonce = next_nonce();
    std::vector<std::pair<std::string, std::string>> headers = {{"X-Bridge-Nonce", nonce},
                                                                {"X-Bridge-Signature", sign("start-sync", nonce)}};
    headers.emplace_back("Authorization", token.value_or(token_));
    return request(engine_->port(), "POST", "/start-sync", headers, body.dump());
  }
  json status(const std::string& project = "P1") {
    return json::parse(signed_call("POST", "sync-status", json{{"project_id", project}}.dump()).body);
  }
  json run(const std::string& project = "P1", std::optional<std::string> token = std::nullopt) {
    EXPECT_EQ(start(project, token).body, R"({"status":"started"})");
    json record;
    const bool completed = pelnara::testing::eventually(
        [&] {
          record = status(project);
          return record.value("status", "") == "completed";
        },
        60s, 50ms);
    if (!completed) ADD_FAILURE() << "the job did not complete: " << record.dump();
    return record;
  }
  std::string query(const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(db_file().c_str(), &db);
    std::string out;
    sqlite3_exec(
        db, sql.c_str(),
        [](void* into, int n, char** values, char**) {
          for (int i = 0; i < n; ++i)
            *static_cast<std::string*>(into) += (values[i] ? values[i] : "NULL") + std::string("|");
          return 0;
        },
        &out, nullptr);
    sqlite3_close(db);
    return out;
  }
  // The logged requests whose path starts with `prefix` (object storage:
  // its PUTs only, not the test's own reads).
  std::vector<json> log_of(const std::string& prefix) {
    std::vector<json> out;
    for (const auto& e : cloud_.log())
      if (e.value("path", "").starts_with(prefix) && e.value("method", "") != "GET") out.push_back(e);
    return out;
  }
  static int count_type(const json& record, const std::string& type) {
    int n = 0;
    for (const auto& e : record.at("recently_uploaded")) n += e.at("upload_type") == type;
    return n;
  }
  // Neither the bearer token nor a presigned URL's signature reaches a log.
  void expect_no_secrets_in_output() {
    const std::string output = engine_->standard_output() + engine_->error_output();
    EXPECT_EQ(output.find(token_.substr(7)), std::string::npos);
    EXPECT_EQ(output.find("X-Signature"), std::string::npos);
  }
};

TEST_F(Upload, A151PhotoTreeIsUploadedInBatchesOf150WithFiveInFlightAndSkippedTheSecondTime) {
  // 120 photos here and 31 in the sub-folder make 151, one more than a batch holds.
  add_photos(photos_, 120, 4000, 3000);
  add_photos(photos_ / "Sub", 31, 4000, 3000, "s");
  // The delay makes uploads overlap, so the lower bound on the number in flight can be met.
  cloud_.sticky("storage/*", {{"delayMs", 40}});

  const json record = run();
  EXPECT_EQ(record.at("total_uploaded"), 151);
  EXPECT_EQ(count_type(record, "New"), 151);

  const json batches = cloud_.presign_batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].size(), 150u);
  EXPECT_EQ(batches[1].size(), 1u);
  // Folders come in listing order, each before its sub-folders.
  EXPECT_EQ(batches[0][0].at("Path"), "Asha_2024-05-01/Shoot");
  EXPECT_EQ(batches[0][0].at("ContentType"), "image/jpeg");
  // The first batch takes all 120 photos of Shoot and 30 of Sub, which leaves one Sub photo for
  // the second.
  EXPECT_EQ(batches[1][0].at("Path"), "Asha_2024-05-01/Shoot/Sub");
  for (const auto& presign : log_of("presigned-urls/")) {
    EXPECT_EQ(presign.at("authorization"), token_);
    EXPECT_EQ(presign.at("contentType"), "application/json");
  }
  EXPECT_EQ(log_of("presigned-urls/").size(), 2u);

  const auto puts = log_of("storage/");
  EXPECT_EQ(puts.size(), 151u);
  for (const auto& put : puts) {
    EXPECT_EQ(put.at("method"), "PUT");
    // The presigned URL carries its own authorisation, so the bearer token belongs only in the
    // presign calls.
    EXPECT_FALSE(put.contains("authorization")) << "credentials went to object storage";
    EXPECT_EQ(put.at("contentType"), "image/jpeg");
  }
  const json stats = cloud_.storage_stats();
  // At most five at once is the limit under test; at least two shows that uploads do not run one
  // by one.
  EXPECT_LE(stats.at("maxInFlight").get<int>(), 5);
  EXPECT_GE(stats.at("maxInFlight").get<int>(), 2);

  int top = 0, sub = 0;
  for (const auto& object : cloud_.objects()) {
    const std::string key = object.at("key");
    // The prefix ends in "p", so keys under Shoot/Sub are not counted here.
    top += key.starts_with("Asha_2024-05-01/Shoot/p");
    sub += key.starts_with("Asha_2024-05-01/Shoot/Sub/s");
  }
  EXPECT_EQ(top, 120);
  EXPECT_EQ(sub, 31);
  for (const char* key : {"Asha_2024-05-01/Shoot/p0.jpg", "Asha_2024-05-01/Shoot/Sub/s30.jpg"}) {
    const cv::Mat stored = decode(cloud_.object(key));
    // 4000 by 3000 scaled by 0.32 gives 1280 by 960, so the long side is reduced and the
    // proportions stay.
    EXPECT_EQ(stored.size(), cv::Size(1280, 960)) << key;
  }

  EXPECT_EQ(query("SELECT count(*) FROM file_uploads_v4 WHERE project_id = 'P1' AND status = 'Uploaded' AND "
                  "is_synced = 0"),
            "151|");
  // folder_path holds just the last folder name, "Sub" and not "Shoot/Sub", unlike the object key.
  EXPECT_EQ(query("SELECT folder_path, count(*) FROM file_uploads_v4 GROUP BY folder_path ORDER BY folder_path"),
            "Shoot|120|Sub|31|");
  EXPECT_EQ(query("SELECT full_path, s3_path FROM file_uploads_v4 WHERE file_name = 's3.jpg'"),
            (photos_ / "Sub" / "s3.jpg").string() + "|Asha_2024-05-01/Shoot/Sub/s3.jpg|");

  const json again = run();
  // Skipped photos count towards total_uploaded, so an unchanged tree reports the same total
  // without a single new request.
  EXPECT_EQ(again.at("total_uploaded"), 151);
  EXPECT_EQ(count_type(again, "Skipped"), 151);
  EXPECT_EQ(cloud_.presign_batches().size(), 2u) << "the second run asked for URLs";
  EXPECT_EQ(log_of("storage/").size(), 151u);
  json last = again.at("recently_uploaded").back();
  // The id depends on the stored row, so it is dropped before the comparison. The count of 31
  // shows that folder_uploaded_count runs per folder, not over the whole job.
  last.erase("file_id");
  EXPECT_EQ(last, (json{{"folder_path", "Sub"}, {"folder_uploaded_count", 31}, {"upload_type", "Skipped"}}));
  expect_no_secrets_in_output();
}

TEST_F(Upload, AFailingPutIsRetriedWithFreshUrlsAndTheJobCompletes) {
  struct Case {
    const char* name;
    json script;  // replies of storage/p1.jpg
    bool sticky;
    int uploaded;
    const char* retry_type_or_line;
  };
  for (const Case& c : {Case{"once", json::array({{{"status", 500}}}), false, 3, "Retry-Success"},
                        Case{"always", json{{"status", 500}}, true, 2, "Retry permanently failed for: p1.jpg"}}) {
    SCOPED_TRACE(c.name);
    cloud_.reset();
    token_ = "Bearer " + cloud_.issue(42).at("access").get<std::string>();
    fs::remove_all(photos_);
    query("DELETE FROM file_uploads_v4");
    add_photos(photos_, 3, 1600, 1200);
    if (c.sticky) cloud_.sticky("storage/p1.jpg", c.script);
    else cloud_.script("storage/p1.jpg", c.script);
    const json record = run();
    EXPECT_EQ(record.at("status"), "completed");
    EXPECT_EQ(record.at("total_uploaded"), c.uploaded);
    EXPECT_TRUE(engine_->wait_for_output("Upload failed for p1.jpg: 500", 5s));
    EXPECT_TRUE(engine_->wait_for_output("Retrying 1 failed files with fresh presigned URLs...", 5s));
    if (c.sticky) {
      EXPECT_TRUE(engine_->wait_for_output(c.retry_type_or_line, 5s));
      EXPECT_EQ(record.at("failed_files"), json::array({"p1.jpg"}));
    } else {
      EXPECT_EQ(count_type(record, "Retry-Success"), 1);
      EXPECT_EQ(record.at("failed_files"), json::array());
    }
    EXPECT_EQ(cloud_.presign_batches().size(), 2u);
  }
  expect_no_secrets_in_output();
}

TEST_F(Upload, APhotoDeletedMidJobEndsCompletedWithTheOthersUploaded) {
  add_photos(photos_, 4, 1600, 1200);
  cloud_.script("presigned-urls/", json::array({{{"delayMs", 1500}}}));
  ASSERT_EQ(start().status, 200);
  ASSERT_TRUE(pelnara::testing::eventually([&] { return !log_of("presigned-urls/").empty(); }, 2s, 20ms));
  fs::remove(photos_ / "p2.jpg");
  json record = json::object();
  pelnara::testing::eventually(
      [&] {
        record = status();
        return record.value("status", "") == "completed";
      },
      20s, 50ms);
  EXPECT_EQ(record.at("status"), "completed");
  EXPECT_EQ(record.at("total_uploaded"), 3);
  EXPECT_TRUE(engine_->wait_for_output("Process & Upload Error for p2.jpg: ", 5s));
  EXPECT_TRUE(engine_->wait_for_output("Retry permanently failed for: p2.jpg", 5s));
  EXPECT_EQ(query("SELECT count(*) FROM file_uploads_v4"), "3|");
}

TEST_F(Upload, APhotoThatCannotBeReadDuringTheWalkIsSkippedWithAMessage) {
  add_photos(photos_, 2, 800, 600);
  // A link to a missing target appears in the folder listing but cannot be read.
  fs::create_symlink(photos_ / "nowhere.jpg", photos_ / "ghost.jpg");
  const json record = run();
  EXPECT_EQ(record.at("status"), "completed");
  EXPECT_EQ(record.at("total_uploaded"), 2);
  EXPECT_TRUE(engine_->wait_for_output("Skipped " + (photos_ / "ghost.jpg").string() + ": ", 5s));
}

TEST_F(Upload, AReuploadKeepsTheClientsChoicesUnderANewRowId) {
  add_photos(photos_, 1, 800, 600);
  run();
  // Sets the client's columns and marks the row as synced, so the final query can tell what
  // survives a new upload.
  query("UPDATE file_uploads_v4 SET selected = 1, is_favorite = 1, comment = 'lovely', is_synced = 1");
  const std::string first_id = query("SELECT rowid FROM file_uploads_v4");
  write_bytes(photos_ / "p0.jpg", jpeg_bytes(photo_like(800, 600, 99), 70));  // another size on disk

  const json record = run();
  // The changed file counts as New, not Skipped, although its path already has a row.
  EXPECT_EQ(count_type(record, "New"), 1);
  EXPECT_NE(query("SELECT rowid FROM file_uploads_v4"), first_id);
  // The client's three choices carry over to the new row, while is_synced returns to 0 and
  // file_size takes the new value; the last 1 is the result of that size comparison.
  EXPECT_EQ(query("SELECT count(*), status, is_synced, selected, is_favorite, comment, file_size = " +
                  std::to_string(fs::file_size(photos_ / "p0.jpg")) + " FROM file_uploads_v4"),
            "1|Uploaded|0|1|1|lovely|1|");
}

TEST_F(Upload, TheFreshRecordIsInPlaceBeforeStartSyncAnswers) {
  auto status_text = [&] { return signed_call("POST", "sync-status", R"({"project_id":"P1"})").body; };
  EXPECT_EQ(status_text(), R"({"status":"not_found"})");
  fs::create_directories(photos_);
  run();
  EXPECT_EQ(status_text(), R"({"status":"completed","total_uploaded":0,"recently_uploaded":[],"failed_files":[]})");
  add_photos(photos_, 1, 800, 600);
  cloud_.script("presigned-urls/", json::array({{{"delayMs", 800}}}));
  ASSERT_EQ(start().status, 200);
  EXPECT_EQ(status_text(), R"({"status":"syncing","total_uploaded":0,"recently_uploaded":[],"failed_files":[]})");

  const std::string nonce = next_nonce();
  auto numeric = request(engine_->port(), "POST", "/start-sync",
                         {{"X-Bridge-Nonce", nonce}, {"X-Bridge-Signature", sign("start-sync", nonce)}},
                         R"({"project_id":7,"main_path":"/x","party_name":"A","function_date":"D"})");
  EXPECT_EQ(numeric.status, 422);
}

// A NUL would cut the folder short for the system (and walk it again at every
// level); a relative folder would upload the Engine's own folder.
TEST_F(Upload, AMainPathThatANulCutsShortOrThatIsRelativeIs422AndStartsNoJob) {
  add_photos(photos_, 2, 320, 240, "IMG 2024-05-01 \xC3\xA9t\xC3\xA9 ");
  for (const std::string& main_path :
       {photos_.string() + std::string("\0", 1) + "/x", std::string("Shoot"), std::string("")}) {
    SCOPED_TRACE(main_path);
    const std::string nonce = next_nonce();
    const json body = {
        {"project_id", "P1"}, {"main_path", main_path}, {"party_name", "Asha"}, {"function_date", "2024-05-01"}};
    auto reply = request(
        engine_->port(), "POST", "/start-sync",
        {{"X-Bridge-Nonce", nonce}, {"X-Bridge-Signature", sign("start-sync", nonce)}, {"Authorization", token_}},
        body.dump());
    EXPECT_EQ(reply.status, 422) << reply.body;
    auto detail = json::parse(reply.body, nullptr, false)["detail"];
    ASSERT_TRUE(detail.is_array() && detail.size() == 1) << reply.body;
    EXPECT_EQ(detail[0]["loc"].dump(), R"(["body","main_path"])");
  }
  EXPECT_EQ(status().dump(), R"({"status":"not_found"})");
  EXPECT_TRUE(log_of("presigned-urls/").empty());
}

// A second start while the project's job runs neither starts another job
// nor resets the running job's record; once the job has ended, a start runs
// a new one.
TEST_F(Upload, TwoStartsOfOneProjectRunOneJob) {
  add_photos(photos_, 60, 1600, 1200, "Wedding Day 0");
  cloud_.sticky("storage/*", {{"delayMs", 30}});
  ASSERT_EQ(start().body, R"({"status":"started"})");
  std::this_thread::sleep_for(50ms);
  const json first = run();
  EXPECT_EQ(first.at("total_uploaded"), 60);
  EXPECT_EQ(count_type(first, "New"), 60);
  EXPECT_EQ(first.at("recently_uploaded").size(), 60u);
  std::this_thread::sleep_for(500ms);  // time for a second job's late PUTs
  EXPECT_EQ(log_of("storage/").size(), 60u);
  EXPECT_EQ(log_of("presigned-urls/").size(), 1u);

  const json again = run();
  EXPECT_EQ(count_type(again, "Skipped"), 60);
  EXPECT_EQ(log_of("storage/").size(), 60u);
}

// Cloud faults: each ends in the retry pass and a completed record.
TEST_F(Upload, PresignFaultsSendTheBatchToTheRetry) {
  struct Case {
    const char* name;
    json replies;
    std::optional<std::string> token;
    int uploaded;
    std::vector<std::string> lines;
  };
  // A short list sends both photos to the retry, not just the one lacking a URL, hence two
  // Retry-Success entries. Without a token the retry is refused as well, so nothing is uploaded.
  const std::vector<Case> cases = {
      {"short list",
       json::array({{{"short", 1}}}),
       std::nullopt,
       2,
       {"Batch Upload Request Error: the presign reply has 1 URLs for 2 photos"}},
      {"500", json::array({{{"status", 500}}}), std::nullopt, 2, {"Batch Upload Request Error: "}},
      {"no token",
       json::array(),
       std::string(),
       0,
       {"Batch Upload Request Error: the presign request was answered 401", "Retry Batch Request Error: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.reset();
    // Comes after the reset, so the token is one the cloud issued in its new state.
    token_ = "Bearer " + cloud_.issue(42).at("access").get<std::string>();
    query("DELETE FROM file_uploads_v4");
    fs::remove_all(photos_);
    add_photos(photos_, 2, 800, 600);
    if (!c.replies.empty()) cloud_.script("presigned-urls/", c.replies);
    const json record = run("P1", c.token);
    EXPECT_EQ(record.at("total_uploaded"), c.uploaded);
    if (c.uploaded) {
      EXPECT_EQ(count_type(record, "Retry-Success"), c.uploaded);
    }
    for (const auto& line : c.lines) EXPECT_TRUE(engine_->wait_for_output(line, 5s)) << line;
  }
}

// Presigned URLs are used only over https or plain http to loopback.
TEST_F(Upload, PresignedUrlsOfOtherSchemesOrHostsAreNeverCalled) {
  add_photos(photos_, 3, 800, 600);
  // The ftp entry points at loopback, so it is refused for its scheme alone; the first has an
  // accepted scheme but a host that is not loopback.
  const json urls = json::array({{{"url", "http://192.0.2.1/storage/a?X-Signature=1"}},
                                 {{"url", "ftp://127.0.0.1/storage/b?X-Signature=2"}},
                                 {{"url", "file:///etc/passwd"}}});
  // Two replies are scripted, one for the first pass and one for the retry; otherwise the retry
  // would get usable URLs and succeed.
  cloud_.script("presigned-urls/", json::array({{{"raw", urls}}, {{"raw", urls}}}));
  const json record = run();
  EXPECT_EQ(record.at("total_uploaded"), 0);
  // Photos are handed over in listing order, so the URL each got varies.
  for (const char* refusal : {": plain http is refused for a host that is not loopback",
                              ": the URL scheme ftp is refused", ": the URL scheme file is refused"})
    EXPECT_TRUE(engine_->wait_for_output(refusal, 5s)) << refusal;
  for (const char* name : {"p0.jpg", "p1.jpg", "p2.jpg"})
    EXPECT_TRUE(engine_->wait_for_output(std::string("Retry permanently failed for: ") + name, 5s)) << name;
  EXPECT_TRUE(log_of("storage/").empty());
  // Two of the refused URLs carry a signature, so this also checks that the refusal messages do
  // not print it.
  expect_no_secrets_in_output();
}

}  // namespace
