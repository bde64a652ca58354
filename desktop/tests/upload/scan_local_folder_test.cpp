/*
 * Builds small photo folders on disk, scans them with scan_local_folder and compares the JSON,
 * including its order. Dates are shown in local time, so the fixture fixes the time zone before
 * each test.
 */
#include <ctime>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pelnara/testing/files.hpp"
#include "pelnara/testing/scoped_env.hpp"
#include "pelnara/testing/temp_folder.hpp"
#include "upload/scan_local_folder.hpp"

namespace pelnara::upload {
namespace {

using nlohmann::json;
using testing::TempFolder;
using testing::write_text;
namespace fs = std::filesystem;

class ScanLocalFolder : public ::testing::Test {
 protected:
  TempFolder tmp;
  testing::ScopedEnv tz;
  void SetUp() override {
    tz.set("TZ", "UTC");
    ::tzset();
  }
  // Writes a file of the given size and then sets its time, as writing would reset it. The
  // default, 1700000000, falls on 14/11/2023 in UTC.
  void photo(const std::string& relative, std::size_t bytes, std::time_t mtime = 1700000000) {
    write_text(tmp.path() / relative, std::string(bytes, 'x'));
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, (tmp.path() / relative).c_str(), times, 0);
  }
};

TEST_F(ScanLocalFolder, GroupsPhotosByFolderWithSortedKeys) {
  // Sizes are reported in units of 1048576 bytes without rounding: 3145728 gives 3.0, and 1000000
  // gives 0.95367431640625.
  photo("top.JPG", 3145728);
  photo("b.png", 1000000, 0);
  photo("Day1/IMG_2.jpeg", 10);
  photo("Day1/Edited/x.jpg", 10);
  photo("Day1/notes.txt", 10);
  photo(".thumbs/t.webp", 10);
  photo("alpha/a.jpg", 10);
  fs::create_directories(tmp.path() / "Day1/folder.jpg");

  json scan = *scan_local_folder(tmp.str());
  std::vector<std::string> keys;
  for (auto& [key, value] : scan.items()) keys.push_back(key);
  // Keys are in byte order, so capitals come before "alpha". Photos directly in the scanned folder
  // are listed under "Root", and .thumbs gets no key.
  EXPECT_EQ(keys, (std::vector<std::string>{"Day1", "Day1/Edited", "Root", "alpha"}));

  EXPECT_EQ(scan["Root"].dump(), R"({"count":2,"files":[{"d":"01/01/1970","n":"b.png","s":0.95367431640625},)"
                                 R"({"d":"14/11/2023","n":"top.JPG","s":3.0}]})");
  // A folder with a photo name is described like a photo, and not entered twice.
  EXPECT_EQ(scan["Day1"]["count"], 2);
  EXPECT_EQ(scan["Day1"]["files"][0]["n"], "folder.jpg");
  // Byte order would put "I" before "f", so files are not sorted the way the keys are.
  EXPECT_EQ(scan["Day1"]["files"][1]["n"], "IMG_2.jpeg");
}

TEST_F(ScanLocalFolder, LinksToFoldersAreNotEntered) {
  photo("real/a.jpg", 10);
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "linked");
  fs::create_symlink(tmp.path() / "real/a.jpg", tmp.path() / "real/b.jpg");
  json scan = *scan_local_folder(tmp.str());
  EXPECT_EQ(scan.size(), 1u);
  EXPECT_EQ(scan["real"]["count"], 2);  // a link to a file is described as the file
  // A link given as the starting path is followed, unlike one met during the scan.
  EXPECT_EQ(*scan_local_folder(tmp.str("linked")), scan_local_folder(tmp.str("real")).value());
}

TEST_F(ScanLocalFolder, UnusablePathsGiveAnEmptyObject) {
  photo("a.jpg", 1);
  EXPECT_EQ(*scan_local_folder(tmp.str("missing")), json::object());
  EXPECT_EQ(*scan_local_folder(tmp.str("a.jpg")), json::object());
  // A folder without photos adds no key, not even a "Root" with a count of zero.
  fs::create_directories(tmp.path() / "empty/.thumbs");
  EXPECT_EQ(*scan_local_folder(tmp.str("empty")), json::object());
}

TEST_F(ScanLocalFolder, DateTexts) {
  EXPECT_EQ(modification_date_text(0), "01/01/1970");
  EXPECT_EQ(modification_date_text(951782400), "29/02/2000");
  EXPECT_EQ(modification_date_text(std::nullopt), "--/--/----");
  EXPECT_EQ(modification_date_text(std::int64_t{1} << 60), "--/--/----");  // beyond any calendar year
  // This zone is 5 hours 30 minutes ahead, so 18:30 UTC becomes midnight and the date moves to the
  // next year.
  tz.set("TZ", "Asia/Kolkata");
  EXPECT_EQ(modification_date_text(1704047400), "01/01/2024");  // 31/12/2023 18:30 UTC
}

}  // namespace
}  // namespace pelnara::upload
