/*
 * Checks how selected photos are matched with files on disk and copied into Selected folders
 * beside the originals, with progress reported for each row. A fixture lays out three photos and a
 * SQLite file in a temporary folder; a test inserts rows, runs the copy and looks at the result,
 * the files and the gathered events. Replacements for the sync and rename calls log into a shared
 * list while a flag is set and then pass the call on. One test uses that list to check the order
 * of disk operations, and a mutex guards both list and flag.
 */
#include <algorithm>
#include <memory>
#include <mutex>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include "extract_selected_images/copy_selected_images.hpp"
#include "pelnara/base/file_io.hpp"
#include "pelnara/base/shared_schema.hpp"
#include "pelnara/testing/files.hpp"
#include "pelnara/testing/temp_folder.hpp"

// The file syncs and renames of this process, in order, while recording:
// this executable's definitions stand in for the C library's.
namespace {
// The replacements are reached from any thread of the process, including calls made inside
// libraries.
std::mutex g_calls_mutex;
// Off except around the copy under test, so syncs and renames of other tests do not fill the list.
bool g_recording = false;
// An entry is either {"sync", path} or {"rename", from, to}, so index 2 may be read only after
// checking for "rename".
std::vector<std::vector<std::string>> g_calls;

// Asks the kernel's link for an open descriptor, which is Linux only. The link follows renames, so
// the path has to be read at the time of the sync to get the temporary's name.
std::string path_of_descriptor(int fd) {
  char target[4096];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
  // readlink writes no terminating zero, so the string is built from the returned length. A
  // failure gives an empty path.
  return n < 0 ? std::string() : std::string(target, static_cast<std::size_t>(n));
}
void record(std::vector<std::string> call) {
  std::lock_guard lock(g_calls_mutex);
  if (g_recording) g_calls.push_back(std::move(call));
}
// Finds the next definition after this executable's own. Calling the function by its plain name
// from a replacement would call the replacement again without end. F has to be the exact pointer
// type of that function.
template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
}  // namespace

// C linkage gives the plain symbol name that other code links against; a C++ name would not
// replace anything.
extern "C" int fsync(int fd) {
  record({"sync", path_of_descriptor(fd)});
  return real<int (*)(int)>("fsync")(fd);
}
// Logged under the same word as fsync, so the test accepts either way of bringing the data to
// disk.
extern "C" int fdatasync(int fd) {
  record({"sync", path_of_descriptor(fd)});
  return real<int (*)(int)>("fdatasync")(fd);
}
extern "C" int rename(const char* from, const char* to) {
  // Keeps both paths as the caller passed them, without resolving them.
  record({"rename", from, to});
  return real<int (*)(const char*, const char*)>("rename")(from, to);
}

namespace pelnara::extract_selected_images {
namespace {

using nlohmann::json;
using testing::read_text;
using testing::TempFolder;
using testing::write_text;
namespace fs = std::filesystem;

// An empty optional becomes NULL in the table, and a row counts as selected unless it says
// otherwise.
struct Row {
  std::optional<std::string> file_name;
  std::optional<std::string> s3_path;
  int selected = 1;
};

// The test's own connection to the database file. It stays open while the function under test
// opens the same file by path.
class Database {
 public:
  explicit Database(const fs::path& file) {
    sqlite3* raw = nullptr;
    sqlite3_open(file.c_str(), &raw);
    db_.reset(raw);
    exec(base::kSharedSchema);
  }
  // ASSERT needs a void function and leaves only this one, so after a failed statement the test
  // itself carries on.
  void exec(const char* sql) { ASSERT_EQ(sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr), SQLITE_OK); }
  void insert(const Row& row) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db_.get(),
                       "INSERT INTO file_uploads_v4 (project_id, full_path, file_name, s3_path, selected) "
                       "VALUES ('p', ?1, ?2, ?3, ?4)",
                       -1, &s, nullptr);
    // A running number makes full_path differ between rows, so two otherwise equal rows remain two
    // rows.
    sqlite3_bind_int(s, 1, ++count_);
    // Skipping the bind leaves the parameter NULL, which is how a row without a name is made.
    if (row.file_name) sqlite3_bind_text(s, 2, row.file_name->c_str(), -1, SQLITE_TRANSIENT);
    if (row.s3_path) sqlite3_bind_text(s, 3, row.s3_path->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(s, 4, row.selected);
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_finalize(s);
  }

 private:
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
  };
  std::unique_ptr<sqlite3, Close> db_;
  int count_ = 0;
};

// The order of the members matters: the database needs the path, which needs the folder, and on
// destruction the connection closes before the folder object goes.
class CopySelected : public ::testing::Test {
 protected:
  TempFolder tmp;
  fs::path db_file = tmp.path() / "pelnara_studio.db";
  Database db{db_file};
  fs::path wedding = tmp.path() / "Events/Wedding";
  std::vector<json> events;

  void SetUp() override {
    write_text(wedding / "Day1/IMG_1.jpg", "one");
    write_text(wedding / "Day1/IMG_2.JPG", "two");
    write_text(wedding / "cover.png", "cover");
  }
  // Runs the copy on the test database and collects the payloads. Events add up over several calls
  // in one test.
  tl::expected<json, std::string> copy(const fs::path& root) {
    return copy_selected_images(root.string(), db_file, [&](const std::string& event, const json& payload) {
      EXPECT_EQ(event, "extraction-progress");
      events.push_back(payload);
    });
  }
};

TEST(PathKeys, NormalizeAndMatch) {
  // Backslashes become slashes, and empty segments at the start and the end disappear. Letters
  // outside ASCII are lowered too, as Ä shows.
  EXPECT_EQ(normalize_path_key("\\\\Day1\\Ärger/IMG.JPG//"), "day1/ärger/img.jpg");
  EXPECT_EQ(normalize_path_key("///"), "");

  // Keys are normalized paths relative to the chosen folder; values are the real paths with their
  // case kept.
  LocalFileIndex index{{"day1/img_1.jpg", "/w/Day1/IMG_1.jpg"}, {"wedding/x.jpg", "/w/Wedding/x.jpg"}};
  // Client/Wedding/Day1/IMG_1.jpg first loses Client, then Wedding because it equals the project
  // folder, and day1/img_1.jpg is looked up. If that is not indexed, the path with the folder name
  // is tried, which is how wedding/x.jpg is found.
  struct Case {
    const char* project;
    const char* s3;
    std::optional<std::string> found;
  } cases[] = {
      {"Wedding", "Client_2024-01-05/Wedding/Day1/IMG_1.jpg", "/w/Day1/IMG_1.jpg"},
      {"wEDDING", "Client/Wedding/Day1/IMG_1.jpg", "/w/Day1/IMG_1.jpg"},
      {"Events", "Client/Day1/IMG_1.jpg", "/w/Day1/IMG_1.jpg"},  // parent chosen: tail as is
      {"Wedding", "Client/Wedding/x.jpg", "/w/Wedding/x.jpg"},   // stripped path not indexed: whole tail
      {"Wedding", "\\Client\\\\Wedding\\DAY1\\img_1.JPG", "/w/Day1/IMG_1.jpg"},
      {"Wedding", "Day1/IMG_1.jpg", std::nullopt},  // first segment always dropped
      {"Wedding", "IMG_1.jpg", std::nullopt},
      {"Wedding", "", std::nullopt},
      {"Wedding", "Client/Other/Day1/IMG_3.jpg", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(match_selected_photo(index, c.project, c.s3), c.found) << c.s3;
  // Only ASCII letters ignore case in the folder name.
  LocalFileIndex accented{{"a.jpg", "/Ä/a.jpg"}};
  // The index has only a.jpg, so a match needs the folder name to be stripped. Lower case ä does
  // not equal Ä in that comparison, and ä/a.jpg is not indexed.
  EXPECT_EQ(match_selected_photo(accented, "Ä", "C/Ä/a.jpg"), "/Ä/a.jpg");
  EXPECT_EQ(match_selected_photo(accented, "ä", "C/Ä/a.jpg"), std::nullopt);
}

TEST_F(CopySelected, CopiesMatchesAndReportsEveryRow) {
  db.insert({"IMG_1.jpg", "Client/Wedding/Day1/IMG_1.jpg"});
  db.insert({"IMG_9.jpg", "Other/Party/IMG_9.jpg"});  // another project: not found, still counted
  db.insert({std::nullopt, "Client/Wedding/cover.png"});
  db.insert({"IMG_2.JPG", "Client/Wedding/Day1/IMG_2.JPG", 0});  // not selected

  // Success carries JSON null, not a count of copied files.
  ASSERT_EQ(*copy(wedding), nullptr);
  EXPECT_EQ(read_text(wedding / "Day1/Selected/IMG_1.jpg"), "one");
  EXPECT_EQ(read_text(wedding / "Selected/cover.png"), "cover");
  EXPECT_FALSE(fs::exists(wedding / "Day1/Selected/IMG_2.JPG"));
  // Four rows were inserted and three are selected. The row without a file still takes its turn
  // and counts in the total, and the one without a name is reported as "unknown".
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], json({{"current", 1}, {"total", 3}, {"file", "IMG_1.jpg"}}));
  EXPECT_EQ(events[1], json({{"current", 2}, {"total", 3}, {"file", "IMG_9.jpg"}}));
  EXPECT_EQ(events[2], json({{"current", 3}, {"total", 3}, {"file", "unknown"}}));
}

TEST_F(CopySelected, FindsPhotosFromTheParentFolderToo) {
  db.insert({"IMG_1.jpg", "Client/Wedding/Day1/IMG_1.jpg"});
  db.insert({"IMG_1.jpg", "Client/Wedding/Day1/IMG_1.jpg"});  // selected twice: copied twice
  // The dotted path leads to Events. Without a matching folder name to strip,
  // Wedding/Day1/IMG_1.jpg is looked up as it stands.
  ASSERT_EQ(*copy(tmp.path() / "Events/./Wedding/../"), nullptr);
  EXPECT_EQ(read_text(wedding / "Day1/Selected/IMG_1.jpg"), "one");
  // The second copy replaces the first without an error, and each row has its own event.
  EXPECT_EQ(events.size(), 2u);
}

// A value that is not text in the name or the path drops the row before counting, so the total is
// 1. A NULL name differs from this: such a row is kept.
TEST_F(CopySelected, SkipsRowsOfOtherTypes) {
  db.exec("INSERT INTO file_uploads_v4 (file_name, s3_path, selected) VALUES (x'00ff', 'C/Wedding/cover.png', 1)");
  db.exec("INSERT INTO file_uploads_v4 (file_name, s3_path, selected) VALUES ('a', x'41', 1)");
  db.insert({"cover.png", "C/Wedding/cover.png"});
  ASSERT_EQ(*copy(wedding), nullptr);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["total"], 1);
}

// One row is not selected and the other has no path. With nothing left the copy still succeeds,
// and no Selected folder is created.
TEST_F(CopySelected, NothingSelectedEmitsNothing) {
  db.insert({"IMG_1.jpg", "Client/Wedding/Day1/IMG_1.jpg", 0});
  db.insert({"IMG_2.JPG", std::nullopt});
  ASSERT_EQ(*copy(wedding), nullptr);
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(fs::exists(wedding / "Day1/Selected"));
}

TEST_F(CopySelected, BlockedSelectedFolderStopsAfterEarlierCopies) {
  // A plain file named Selected makes it impossible to create the folder for Day1, while the one
  // for cover.png is unaffected.
  write_text(wedding / "Day1/Selected", "a file in the way");
  db.insert({"cover.png", "Client/Wedding/cover.png"});
  db.insert({"IMG_1.jpg", "Client/Wedding/Day1/IMG_1.jpg"});
  db.insert({"IMG_2.JPG", "Client/Wedding/Day1/IMG_2.JPG"});
  auto r = copy(wedding);
  ASSERT_FALSE(r);
  // Only the form of a system error is checked, not its text or number.
  EXPECT_NE(r.error().find(" (os error "), std::string::npos) << r.error();
  EXPECT_EQ(read_text(wedding / "Selected/cover.png"), "cover");
  // Rows 1 and 2 are reported although the second fails, so an event goes out before its copy is
  // made. The third row is never reached.
  EXPECT_EQ(events.size(), 2u);
}

// A power loss after the rename must not leave an empty copy: the data of the
// temporary reaches the disk before it replaces the earlier copy.
TEST_F(CopySelected, SyncsEachCopyBeforeItReplacesTheEarlierOne) {
  write_text(wedding / "Day1/Selected/IMG_1.jpg", "earlier");
  db.insert({"IMG_1.jpg", "Client/Wedding/Day1/IMG_1.jpg"});
  db.insert({"cover.png", "Client/Wedding/cover.png"});
  {
    // The block releases the mutex before the copy starts; held any longer, the replacements would
    // block on it. Clearing removes entries left from before.
    std::lock_guard lock(g_calls_mutex);
    g_calls.clear();
    g_recording = true;
  }
  auto copied = copy(wedding);
  std::vector<std::vector<std::string>> calls;
  {
    // Recording ends before the first ASSERT, so a failed copy cannot leave it on for later tests.
    std::lock_guard lock(g_calls_mutex);
    g_recording = false;
    calls.swap(g_calls);
  }
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(read_text(wedding / "Day1/Selected/IMG_1.jpg"), "one");
  for (const auto& destination : {wedding / "Day1/Selected/IMG_1.jpg", wedding / "Selected/cover.png"}) {
    // The recorded target is compared with the canonical destination, so this relies on the copy
    // using resolved paths.
    auto renamed = std::find_if(calls.begin(), calls.end(), [&](const auto& c) {
      return c[0] == "rename" && fs::path(c[2]) == fs::canonical(destination);
    });
    ASSERT_NE(renamed, calls.end()) << destination << " was not renamed into place";
    const std::string& temporary = (*renamed)[1];
    // The search stops at the rename, so a sync that comes after it does not count. Getting the
    // rename's position back means that no earlier sync of the temporary was found.
    EXPECT_TRUE(std::find(calls.begin(), renamed, std::vector<std::string>{"sync", temporary}) != renamed)
        << temporary << " was renamed over " << destination << " without a sync";
  }
}

// Each failure comes back as an error text, and none of them emits an event.
TEST_F(CopySelected, FolderAndDatabaseFailures) {
  // A missing folder gives the system's own text for ENOENT, while an existing path that is not a
  // folder gives a fixed message.
  EXPECT_EQ(copy(tmp.path() / "missing").error(), base::os_error_text(ENOENT));
  EXPECT_EQ(copy(wedding / "cover.png").error(), "Project folder exist nahi karta ya folder nahi hai");

  db.exec("DROP TABLE file_uploads_v4");
  // SQLite's message is passed through unchanged. The folder is valid here, so the error can only
  // come from the database.
  EXPECT_EQ(copy(wedding).error(), "no such table: file_uploads_v4");
  // The database lies in a folder that does not exist, so the run fails before any progress is due
  // and no callback is needed.
  EXPECT_FALSE(copy_selected_images(wedding.string(), tmp.path() / "no/dir/x.db", nullptr).has_value());
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace pelnara::extract_selected_images
