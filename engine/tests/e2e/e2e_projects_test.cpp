// The project endpoints against the shared database file.
#include <sqlite3.h>

#include "e2e_fixture.hpp"

using namespace pelnara::engine::testing;
using namespace std::chrono_literals;

namespace {

// Sends signed project requests to a running engine and keeps a second SQLite connection to the
// same file, so each reply can be checked against the stored rows. The same connection plants
// photo and history rows and, in the last test, holds a lock against the engine. Most tests start
// from the project in kCreate and then build on it, so their calls depend on order.
class Projects : public EngineTest {
 protected:
  sqlite3* db_ = nullptr;

  void SetUp() override {
    EngineTest::SetUp();
    // Must follow the base set-up: the engine creates the subfolder and the schema, and
    // sqlite3_open does not create missing folders.
    ASSERT_EQ(sqlite3_open(db_file().c_str(), &db_), SQLITE_OK);
  }
  void TearDown() override {
    // Closes the connection before the base class stops the engine and deletes the folder. Closing
    // a null handle does nothing.
    sqlite3_close(db_);
    EngineTest::TearDown();
  }

  // Returns every value followed by "|", with no mark between rows. An SQL error fails the test
  // but does not stop it, and the text read so far is returned.
  std::string query(const std::string& sql) {
    std::string out;
    char* error = nullptr;
    sqlite3_exec(
        db_, sql.c_str(),
        [](void* into, int n, char** values, char**) {
          for (int i = 0; i < n; ++i)
            *static_cast<std::string*>(into) += (values[i] ? values[i] : "NULL") + std::string("|");
          return 0;
        },
        &out, &error);
    if (error) {
      ADD_FAILURE() << error;
      // SQLite allocated the message, so it has to be released with sqlite3_free.
      sqlite3_free(error);
    }
    return out;
  }
  void add_photo(const std::string& project, const std::string& path, const std::string& folder,
                 const std::string& size_sql) {
    // size_sql goes in unquoted, so a caller can pass 30 or, with its own quotes, 'n/a'. The other
    // values are quoted here and must not contain a single quote. A path starting with "/" gives
    // "Party_2024//shoot/...", the double slash expected in the url fields.
    query("INSERT INTO file_uploads_v4 (project_id, full_path, file_name, folder_path, file_size, s3_path, status) "
          "VALUES ('" + project + "', '" + path + "', '" + path.substr(path.rfind('/') + 1) + "', '" + folder +
          "', " + size_sql + ", 'Party_2024/" + path + "', 'Uploaded')");
  }
  // Drops the HTTP status; these endpoints report success or failure in the body.
  std::string call(const std::string& endpoint, const std::string& body) {
    return signed_call("POST", endpoint, body).body;
  }
};

// The id is a number and the limit a string, the reverse of how both are stored, so this body also
// exercises the conversions.
constexpr const char* kCreate =
    R"({"id":1700000000000,"name":"Asha","date":"2024-05-01","type":"Wedding","limit":"25","expiry":30,"status":"Created"})";

TEST_F(Projects, CreateStoresANumericIdAsTextAndListsIt) {
  EXPECT_EQ(signed_call("GET", "get-projects").body, "[]");
  EXPECT_EQ(call("create-project", kCreate), R"({"status":"success"})");
  // limit is an SQL keyword and needs the quotes. payment_status was not sent and reads 0.
  EXPECT_EQ(query("SELECT id, typeof(id), \"limit\", typeof(\"limit\"), status, payment_status FROM projects"),
            "1700000000000|text|25|integer|Created|0|");
  EXPECT_EQ(signed_call("GET", "get-projects").body,
            R"([{"id":"1700000000000","name":"Asha","date":"2024-05-01","type":"Wedding","payment_status":0,)"
            R"("photos":0,"limit":25,"storageRaw":0,"folders":{}}])");
}

TEST_F(Projects, CreateUpdateAndDeleteAnswerTheirErrors) {
  ASSERT_EQ(call("create-project", kCreate), R"({"status":"success"})");
  // The rows run in order against one database. The failed creates leave no row, a numeric id
  // finds the project stored under text, and deleting an unknown or absent id still reports
  // success, so one project remains at the end.
  struct Case {
    std::string endpoint, body, reply;
  } cases[] = {
      {"create-project", kCreate, R"({"status":"error","message":"UNIQUE constraint failed: projects.id"})"},
      {"create-project", R"({"id":"p2","name":"B","date":"d","type":"t","status":"Created"})",
       R"({"status":"error","message":"'limit'"})"},
      {"create-project", R"({"id":{"a":1},"name":"B","date":"d","type":"t","status":"s","limit":1})",
       R"({"status":"error","message":"Error binding parameter 1: type 'dict' is not supported"})"},
      {"update-project", R"({"id":42,"name":"X","date":"d","type":"t"})",
       R"({"status":"error","message":"Project ID 42 not found in DB"})"},
      {"update-project", R"({"id":"1700000000000","name":"X","type":"t"})",
       R"({"status":"error","message":"'date'"})"},
      {"update-project", R"({"id":1700000000000,"name":"Asha K","date":"2024-05-02","type":"Reception"})", "null"},
      // Same values again still count as a change.
      {"update-project", R"({"id":1700000000000,"name":"Asha K","date":"2024-05-02","type":"Reception"})", "null"},
      {"delete-project", R"({"id":"no-such-project"})", R"({"status":"success"})"},
      {"delete-project", R"({})", R"({"status":"success"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.endpoint, c.body), c.reply) << c.endpoint << " " << c.body;
  EXPECT_EQ(query("SELECT id, name, date, type FROM projects"), "1700000000000|Asha K|2024-05-02|Reception|");
  // Matches the engine's output letter for letter, spelling included.
  EXPECT_TRUE(engine_->wait_for_output("sucess\n", 5s));
}

TEST_F(Projects, ListGroupsPhotosByFolderInFirstSeenOrder) {
  ASSERT_EQ(call("create-project", kCreate), R"({"status":"success"})");
  ASSERT_EQ(call("create-project", R"({"id":"b","name":"N","date":"d","type":"t","status":"s","limit":5})"),
            R"({"status":"success"})");
  // Rows come in path order within a project, whatever order they were written in.
  add_photo("1700000000000", "/shoot/c/3.jpg", "c", "30");
  add_photo("1700000000000", "/shoot/b/2.jpg", "b", "20");
  add_photo("1700000000000", "/shoot/b/1.jpg", "b", "10");
  add_photo("1700000000000", "/shoot/d/4.jpg", "d", "'n/a'");
  // No project has this id, so its 99 bytes must appear in no total.
  add_photo("orphan", "/shoot/x.jpg", "x", "99");
  // The comment is written as the text '12' and comes back as the number 12, while a photo without
  // one gets an empty string.
  query("UPDATE file_uploads_v4 SET selected = 1, comment = '12' WHERE full_path = '/shoot/b/1.jpg'");

  auto list = signed_json("GET", "get-projects");
  ASSERT_EQ(list.size(), 2u);
  const auto& p = list[0];
  EXPECT_EQ(p["id"], "1700000000000");
  EXPECT_EQ(p["photos"], 4);
  // 30 + 20 + 10 + 0 = 60.
  EXPECT_EQ(p["storageRaw"], 60) << "a size that is not a number counts as 0";
  std::vector<std::string> order;
  // signed_json parses into ordered_json, which keeps the keys as sent. Folder b leads because its
  // paths sort first, although c was inserted before it.
  for (auto& [name, folder] : p["folders"].items()) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(p["folders"]["b"].dump(),
            R"({"count":2,"images":[{"n":"1.jpg","size":10,"full_path":"/shoot/b/1.jpg","url":"Party_2024//shoot/b/1.jpg",)"
            R"("s":1,"f":0,"c":12},{"n":"2.jpg","size":20,"full_path":"/shoot/b/2.jpg",)"
            R"("url":"Party_2024//shoot/b/2.jpg","s":0,"f":0,"c":""}]})");
  // The image keeps the stored text even though the sum took it as 0.
  EXPECT_EQ(p["folders"]["d"]["images"][0]["size"], "n/a");
  EXPECT_EQ(list[1]["id"], "b");
  EXPECT_EQ(list[1]["photos"], 0);
}

TEST_F(Projects, DeleteLeavesPhotoRowsWhichReturnWithTheProject) {
  ASSERT_EQ(call("create-project", kCreate), R"({"status":"success"})");
  add_photo("1700000000000", "/shoot/a.jpg", "shoot", "5");
  query("INSERT INTO upload_history VALUES ('1700000000000', 'k', 'done')");
  EXPECT_EQ(call("delete-project", R"({"id":1700000000000})"), R"({"status":"success"})");
  EXPECT_EQ(query("SELECT count(*) FROM projects"), "0|");
  EXPECT_EQ(query("SELECT count(*) FROM upload_history"), "0|");
  EXPECT_EQ(query("SELECT count(*) FROM file_uploads_v4"), "1|");
  EXPECT_EQ(signed_call("GET", "get-projects").body, "[]");
  ASSERT_EQ(call("create-project", kCreate), R"({"status":"success"})");
  // The photo row was never removed, so creating a project with the same id picks it up again.
  EXPECT_EQ(signed_json("GET", "get-projects")[0]["photos"], 1);
}

TEST_F(Projects, ALockHeldByAnotherProgramFailsTheWriteWithItsMessage) {
  ASSERT_EQ(call("create-project", kCreate), R"({"status":"success"})");
  // Takes the write lock at once, without changing anything, so the engine's delete has to wait.
  query("BEGIN IMMEDIATE");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(call("delete-project", R"({"id":1700000000000})"),
            R"({"status":"error","message":"database is locked"})");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4500ms) << "waits for the lock first";
  // Releases the lock; the count that follows shows the refused delete removed nothing.
  query("ROLLBACK");
  EXPECT_EQ(query("SELECT count(*) FROM projects"), "1|");
}

}  // namespace
