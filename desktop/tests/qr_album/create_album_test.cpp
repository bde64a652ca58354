// The QR album tables and create_qr_album on a private application-data
// folder.
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <string>
#include <vector>

#include "pelnara/base/sqlite.hpp"
#include "pelnara/testing/temp_folder.hpp"
#include "qr_album/create_album.hpp"
#include "qr_album/qr_db.hpp"

namespace pelnara::testing {
namespace {

namespace sql = base::sqlite;
using nlohmann::json;
using qr_album::create_qr_album;
using qr_album::parse_create_payload;

// A complete valid payload. Members in changes replace those of the same name or are added, so a
// test spells out only what differs.
json album(json changes = json::object()) {
  json p{{"clientName", "Asha & Ravi"},
         {"functionDate", "2025-03-05"},
         {"functionType", "7"},
         {"musicId", "12"},
         {"frontCover", "/a/front.jpg"},
         {"backCover", "/a/back.png"},
         {"innerSheets", {"/a/s1.psd", "/a/s2.jpg", "/a/s3.jpg"}}};
  // An empty pair of braces in a case table makes a null json, not an empty object, and update
  // would throw on it.
  if (changes.is_object()) p.update(changes);
  return p;
}

class CreateAlbumTest : public ::testing::Test {
 protected:
  // This folder does not exist when a test starts, so opening the database has to create it.
  std::filesystem::path dir() const { return folder.path() / "com.pelnara.studio"; }

  // Creates the album; the session id it answers.
  std::string create(const json& payload) {
    auto parsed = parse_create_payload(payload);
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
    auto answer = create_qr_album(dir(), *parsed, [this](const std::string& id) { started.push_back(id); });
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    const std::string lead = qr_album::kAlbumSaved;
    // The answer is a fixed text followed directly by the session id; the text is checked and then
    // cut off to leave the id.
    EXPECT_EQ(answer->rfind(lead, 0), 0u) << *answer;
    return answer->substr(lead.size());
  }

  std::vector<std::vector<sql::Value>> rows(const std::string& query) {
    // Each query opens its own connection, so it sees only what the code under test has committed.
    auto db = qr_album::open_qr_db(dir());
    EXPECT_TRUE(db);
    auto stmt = db->prepare(query);
    EXPECT_TRUE(stmt) << (stmt ? "" : stmt.error());
    std::vector<std::vector<sql::Value>> out;
    while (*stmt->step()) {
      std::vector<sql::Value> row;
      for (int c = 0; c < stmt->column_count(); ++c) row.push_back(stmt->column(c));
      out.push_back(std::move(row));
    }
    return out;
  }

  TempFolder folder;
  // Session ids passed to the upload callback, in call order; nothing is uploaded here.
  std::vector<std::string> started;
};

TEST_F(CreateAlbumTest, StoresTheSessionAndOneRowPerFileInAlbumOrder) {
  const std::string id = create(album());
  EXPECT_EQ(started, std::vector<std::string>{id});
  ASSERT_EQ(id.size(), 36u);
  // In the 8-4-4-4-12 form of a UUID, index 14 is the first character of the third group
  // (8+1+4+1), which holds the version: 4 stands for a random one.
  EXPECT_EQ(id[14], '4');

  auto sessions = rows(
      "SELECT session_id, album_id, photographer_id, is_self_creation, client_name, function_date, function_type, "
      "music_id, total_files, status FROM qr_upload_sessions");
  ASSERT_EQ(sessions.size(), 1u);
  // The values follow the column order of the SELECT. The function type arrives as the text "7"
  // and is stored as a number, while the music id stays text. The total of 5 is two covers and
  // three sheets.
  const std::vector<sql::Value> expected{id,
                                         nullptr,
                                         nullptr,
                                         std::int64_t{1},
                                         std::string("Asha & Ravi"),
                                         std::string("2025-03-05"),
                                         std::int64_t{7},
                                         std::string("12"),
                                         std::int64_t{5},
                                         std::string("pending")};
  EXPECT_EQ(sessions[0], expected);

  // SQL promises no row order without ORDER BY, and the comparison below goes by position.
  auto files = rows("SELECT session_id, file_type, file_path, s3_key, is_uploaded FROM qr_upload_files ORDER BY id");
  const std::vector<std::pair<std::string, std::string>> order{{"front_cover", "/a/front.jpg"},
                                                               {"back_cover", "/a/back.png"},
                                                               {"inner_sheet", "/a/s1.psd"},
                                                               {"inner_sheet", "/a/s2.jpg"},
                                                               {"inner_sheet", "/a/s3.jpg"}};
  ASSERT_EQ(files.size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(files[i], (std::vector<sql::Value>{id, order[i].first, order[i].second, nullptr, std::int64_t{0}}));
  }

  // The same payload again is a second, independent session.
  const std::string second = create(album());
  EXPECT_NE(second, id);
  // Five files from each album: the second one neither replaces nor reuses the rows of the first.
  EXPECT_EQ(rows("SELECT 1 FROM qr_upload_files").size(), 10u);
}

TEST_F(CreateAlbumTest, PhotographerMusicAndSheetsAsGiven) {
  struct Case {
    json changes;
    // total is compared twice, with the stored total_files and with the file rows actually
    // counted. An album without sheets therefore needs 2 in both places, for its covers.
    sql::Value photographer, self, music, total;
  };
  // Only a missing or null photographer makes the album a self creation. An empty string counts as
  // given: it is stored as it is and the flag becomes 0.
  const Case cases[] = {
      {{{"photographerId", nullptr}}, nullptr, std::int64_t{1}, std::string("12"), std::int64_t{5}},
      {{{"photographerId", ""}}, std::string(""), std::int64_t{0}, std::string("12"), std::int64_t{5}},
      {{{"photographerId", "P9"}, {"musicId", nullptr}}, std::string("P9"), std::int64_t{0}, nullptr, std::int64_t{5}},
      {{{"innerSheets", json::array()}}, nullptr, std::int64_t{1}, std::string("12"), std::int64_t{2}},
  };
  for (const auto& c : cases) {
    const std::string id = create(album(c.changes));
    // The albums of earlier cases remain in the same database, so the query is limited to the
    // session just created.
    auto got = rows(
        "SELECT photographer_id, is_self_creation, music_id, total_files, "
        "(SELECT COUNT(*) FROM qr_upload_files f WHERE f.session_id = s.session_id) "
        "FROM qr_upload_sessions s WHERE session_id = '" +
        id + "'");
    ASSERT_EQ(got.size(), 1u) << c.changes.dump();
    EXPECT_EQ(got[0], (std::vector<sql::Value>{c.photographer, c.self, c.music, c.total, c.total})) << c.changes.dump();
  }
}

TEST(FunctionType, SignedDecimalOrOne) {
  struct Case {
    const char* text;
    std::int32_t value;
  };
  // The whole text has to be an optional sign followed by digits and fit 32 bits; otherwise the
  // result is 1. So 2147483647 is kept, 2147483648 is one too large and gives 1, and blanks or
  // trailing characters give 1 as well. A plain 0 is valid and stays 0.
  const Case cases[] = {
      {"7", 7},
      {"+7", 7},
      {"-3", -3},
      {"0", 0},
      {"007", 7},
      {"2147483647", INT_MAX},
      {"-2147483648", INT_MIN},
      {"2147483648", 1},
      {"-2147483649", 1},
      {"99999999999", 1},
      {" 7", 1},
      {"7 ", 1},
      {"7a", 1},
      {"", 1},
      {"+", 1},
      {"-", 1},
      {"+-7", 1},
      {"1e3", 1},
      {"0x10", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(qr_album::parse_function_type(c.text), c.value) << '"' << c.text << '"';
}

TEST(CreatePayload, RefusesMissingOrMistypedMembersByName) {
  struct Case {
    json changes;
    // Members erased after changes has been applied, since a missing member cannot be expressed by
    // replacing a value.
    std::vector<std::string> removed;
    const char* member;
  };
  const Case cases[] = {
      {{}, {"clientName"}, "clientName"},
      {{}, {"innerSheets"}, "innerSheets"},
      {{{"functionType", 7}}, {}, "functionType"},
      {{{"frontCover", nullptr}}, {}, "frontCover"},
      {{{"innerSheets", {"/a", 3}}}, {}, "innerSheets"},
      {{{"photographerId", 5}}, {}, "photographerId"},
      {{{"musicId", true}}, {}, "musicId"},
  };
  for (const auto& c : cases) {
    json p = album(c.changes);
    for (const auto& key : c.removed) p.erase(key);
    auto parsed = parse_create_payload(p);
    ASSERT_FALSE(parsed) << p.dump();
    // The backquotes are part of the search, so the message must quote the member's exact name.
    EXPECT_NE(parsed.error().find(std::string("`") + c.member + "`"), std::string::npos) << parsed.error();
  }
  // Unknown members are ignored; absent optional ones are null.
  auto parsed = parse_create_payload(album({{"extra", {1, 2}}}));
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->photographer_id);
}

TEST_F(CreateAlbumTest, AFailedSheetRowStoresNothingAndStartsNoUpload) {
  {
    auto db = qr_album::open_qr_db(dir());
    ASSERT_TRUE(db);
    // The trigger refuses only the last of the three sheets. By then the session, both covers and
    // two sheets have been inserted, so the empty tables at the end show that those rows were
    // rolled back. ABORT alone undoes just the failing statement.
    ASSERT_TRUE(
        db->exec("CREATE TRIGGER refuse BEFORE INSERT ON qr_upload_files WHEN NEW.file_path = '/a/s3.jpg' "
                 "BEGIN SELECT RAISE(ABORT, 'sheet refused'); END"));
  }
  auto answer =
      create_qr_album(dir(), *parse_create_payload(album()), [this](const std::string& id) { started.push_back(id); });
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Failed to insert inner sheet: sheet refused");
  EXPECT_TRUE(started.empty());
  EXPECT_TRUE(rows("SELECT 1 FROM qr_upload_sessions").empty());
  EXPECT_TRUE(rows("SELECT 1 FROM qr_upload_files").empty());
}

TEST_F(CreateAlbumTest, AnOlderSessionTableGetsItsAlbumIdColumnOnce) {
  std::filesystem::create_directories(dir());
  {
    // Builds the older table through the plain connection, as open_qr_db would bring the schema up
    // to date itself. The plain open is also why the folder is created beforehand.
    auto db = sql::Connection::open(dir() / "pelnara_studio.db", std::chrono::milliseconds(5000));
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        db->exec("CREATE TABLE qr_upload_sessions (session_id TEXT PRIMARY KEY, photographer_id TEXT, "
                 "is_self_creation INTEGER, client_name TEXT, function_date TEXT, function_type INTEGER, "
                 "music_id TEXT, total_files INTEGER, status TEXT DEFAULT 'pending')"));
  }
  // SQLite refuses to add a column that already exists, so the second opening succeeds only if the
  // upgrade checks for the column first.
  for (int opening = 0; opening < 2; ++opening) {
    auto db = qr_album::open_qr_db(dir());
    ASSERT_TRUE(db) << db.error();
  }
  auto columns = rows("SELECT name FROM pragma_table_info('qr_upload_sessions') WHERE name = 'album_id'");
  EXPECT_EQ(columns.size(), 1u);
  // Storing an album shows that the upgraded table accepts the current insert.
  create(album());
}

TEST(QrDatabase, FailuresNameTheirStep) {
  EXPECT_EQ(qr_album::open_qr_db(std::nullopt).error().rfind("Failed to get app data dir: ", 0), 0u);
  TempFolder folder;
  const auto file = folder.path() / "not-a-folder";
  { std::ofstream(file) << "x"; }
  // The parent of this path is a regular file, so no directory can be created below it.
  EXPECT_EQ(qr_album::open_qr_db(file / "com.pelnara.studio").error().rfind("Failed to create directory: ", 0), 0u);
  // A directory takes the name of the database file: creating the folder succeeds, and the failure
  // comes one step later, when SQLite tries to open it.
  std::filesystem::create_directories(folder.path() / "db" / "pelnara_studio.db");
  EXPECT_EQ(qr_album::open_qr_db(folder.path() / "db").error().rfind("Failed to open database: ", 0), 0u);
}

}  // namespace
}  // namespace pelnara::testing
