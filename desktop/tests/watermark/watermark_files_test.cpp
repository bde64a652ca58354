// export_watermark_image and save_batch_image as the page calls them: the
// data URL rule, the written bytes, and the names that would leave the
// "Watermark" folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "dispatcher/dispatcher.hpp"
#include "pelnara/base/base64.hpp"
#include "pelnara/base/file_io.hpp"
#include "pelnara/testing/files.hpp"
#include "test_support.hpp"
#include "watermark/commands.hpp"

namespace pelnara::testing {
namespace {

namespace fs = std::filesystem;

// Not valid UTF-8 and holding a NUL, so that any text handling would show.
constexpr char kPhotoBytes[] = "\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x80\xfe";
// The explicit length keeps all 14 bytes: sizeof counts the closing NUL, hence the minus one, and
// without a length the string would end at the first NUL, after 4 bytes.
const std::string kPhoto(kPhotoBytes, sizeof kPhotoBytes - 1);

std::string data_url(const std::string& bytes) { return "data:image/jpeg;base64," + base::base64_encode(bytes); }

// Every regular file under `root` with its content.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Folders are left out, so comparing two results does not notice an empty folder that was
    // added.
    if (entry.is_regular_file()) out[entry.path().string()] = read_text(entry.path());
  }
  return out;
}

class WatermarkCommands : public ::testing::Test {
 protected:
  // Has to stay above photos, whose initializer reads its path.
  TempFolder temp;
  fs::path photos = temp.path() / "Event";
  std::unique_ptr<shell::HeadlessApp> app;
  std::uint64_t next_id = 1;

  // Starts an app that knows just the watermark commands, and puts one source photo in the event
  // folder. The Watermark folder is not made here, so the first batch save has to create it.
  void SetUp() override {
    dispatcher::Registry registry;
    watermark::register_commands(registry);
    app = started_command_app(std::move(registry));
    write_text(photos / "a.png", "the photo itself");
  }

  shell::PageDelivery run(const std::string& cmd, Json args) {
    // A new id for each call keeps the answers of one test apart.
    return ask(*app, "splashscreen", next_id++, cmd, std::move(args));
  }
  shell::PageDelivery batch(const std::string& url, const std::string& name, const std::string& root) {
    return run("save_batch_image", {{"dataUrl", url}, {"fileName", name}, {"rootPath", root}});
  }
};

TEST_F(WatermarkCommands, BatchCopyLandsInTheWatermarkFolderWithTheExactBytes) {
  auto answer = batch(data_url(kPhoto), "a.png", photos.string());
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  // The answer is the full path of the written file, not the name that was passed in.
  EXPECT_EQ(answer.value, (photos / "Watermark/a.png").string());
  EXPECT_EQ(read_text(photos / "Watermark/a.png"), kPhoto);
  // The copy has the same name as its source, so this shows that the source was not overwritten.
  EXPECT_EQ(read_text(photos / "a.png"), "the photo itself");

  // A folder that already ends in a separator gets no second one.
  answer = batch(data_url("x"), "b.jpg", photos.string() + "/");
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value, (photos / "Watermark/b.jpg").string());
}

TEST_F(WatermarkCommands, EncodedPartEndsAtTheNextComma) {
  for (const std::string& url : {"data:image/jpeg;base64," + base::base64_encode(kPhoto) + ",trailing,parts",
                                 "," + base::base64_encode(kPhoto), "no media type," + base::base64_encode(kPhoto)}) {
    SCOPED_TRACE(url);
    auto target = temp.path() / "single.jpg";
    auto answer = run("export_watermark_image", {{"dataUrl", url}, {"filePath", target.string()}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value, target.string());
    EXPECT_EQ(read_text(target), kPhoto);
  }
}

TEST_F(WatermarkCommands, AnEmptyImageIsRefusedAndTheFileStays) {
  write_text(photos / "Watermark/IMG_20240101 copy.jpg", "an earlier copy");
  for (const std::string url : {"data:,", "data:image/jpeg;base64,", "data:image/jpeg;base64,,more"}) {
    SCOPED_TRACE(url);
    auto answer = batch(url, "IMG_20240101 copy.jpg", photos.string());
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "Base64 Decode Error: the image data is empty");
    EXPECT_EQ(read_text(photos / "Watermark/IMG_20240101 copy.jpg"), "an earlier copy");
    // The missing name is not made either.
    EXPECT_FALSE(batch(url, "Wedding_0001.jpg", photos.string()).ok);
    EXPECT_FALSE(fs::exists(photos / "Watermark/Wedding_0001.jpg"));
  }
}

// Covers both commands. The file count at the end is 3 because the source photo from SetUp is
// there beside the two targets.
TEST_F(WatermarkCommands, AnExistingFileIsReplacedAndKeepsItsMode) {
  // Longer than the new content, so writing over it without cutting it off would leave a visible
  // tail.
  write_text(photos / "Watermark/a.png", "an older copy that is longer than the new one");
  fs::permissions(photos / "Watermark/a.png", fs::perms(0600));
  ASSERT_TRUE(batch(data_url("new"), "a.png", photos.string()).ok);
  EXPECT_EQ(read_text(photos / "Watermark/a.png"), "new");
  // The mask drops the type bits and compares the permission bits alone; 0600 differs from what a
  // new file usually gets.
  EXPECT_EQ(fs::status(photos / "Watermark/a.png").permissions() & fs::perms::mask, fs::perms(0600));

  auto single = temp.path() / "picked.jpeg";
  write_text(single, "old");
  ASSERT_TRUE(run("export_watermark_image", {{"dataUrl", data_url(kPhoto)}, {"filePath", single.string()}}).ok);
  EXPECT_EQ(read_text(single), kPhoto);
  // Only the two targets are left: no temporary beside them.
  EXPECT_EQ(tree(temp.path()).size(), 3u);
}

TEST_F(WatermarkCommands, NamesThatLeaveTheWatermarkFolderAreRefusedWithNothingWritten) {
  // Made in advance so that "../escape.jpg" would lead to a real place. Without the folder such a
  // write could fail for that reason and hide a missing name check.
  fs::create_directories(photos / "Watermark");
  auto before = tree(temp.path());
  // An absolute path: joined to a folder with the / operator it would replace the folder entirely.
  auto outside = (temp.path() / "outside.jpg").string();
  struct Case {
    std::string name, root, error;
  };
  // A backslash is refused too, although Linux allows it in a name. The length 10 keeps the NUL
  // inside "a.jpg\0.png" (5 + 1 + 4 characters); without it the name would be a plain "a.jpg".
  const std::vector<Case> cases = {
      {"../escape.jpg", photos.string(), "File Save Error: the file name holds a path separator"},
      {"..\\escape.jpg", photos.string(), "File Save Error: the file name holds a path separator"},
      {"../../outside.jpg", photos.string(), "File Save Error: the file name holds a path separator"},
      {outside, photos.string(), "File Save Error: the file name holds a path separator"},
      {"sub/a.jpg", photos.string(), "File Save Error: the file name holds a path separator"},
      {"..", photos.string(), "File Save Error: \"..\" is not a file name"},
      {".", photos.string(), "File Save Error: \".\" is not a file name"},
      {"", photos.string(), "File Save Error: the file name is empty"},
      {std::string("a.jpg\0.png", 10), photos.string(), "File Save Error: the file name holds a NUL character"},
      {"a.jpg", "", "File Save Error: the folder path is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " in '" + c.root + "'");
    auto answer = batch(data_url(kPhoto), c.name, c.root);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.error);
  }
  // Compares names and contents under the whole temporary folder, so a file written outside
  // Watermark or a changed photo would show.
  EXPECT_EQ(tree(temp.path()), before);
  // With an empty root the target would become the relative path Watermark/a.jpg, below the
  // working directory and outside the folder compared above.
  EXPECT_FALSE(fs::exists(fs::current_path() / "Watermark/a.jpg"));
}

// The system would stop at the NUL: "e.jpg\0.txt" would write e.jpg, and a
// folder cut short would get a "Watermark" folder of its own.
TEST_F(WatermarkCommands, PathsThatANulCutsShortAreRefusedWithNothingWritten) {
  const std::string nul("\0", 1);
  const fs::path single = temp.path() / "IMG_20240501_143022 Hochzeit \xC3\xA9t\xC3\xA9.jpg";
  auto before = tree(temp.path());
  auto exported =
      run("export_watermark_image", {{"dataUrl", data_url(kPhoto)}, {"filePath", single.string() + nul + ".txt"}});
  EXPECT_FALSE(exported.ok);
  EXPECT_EQ(exported.value, "File Save Error: the path holds a NUL character");
  auto batched = batch(data_url(kPhoto), "a.png", photos.string() + nul + "/elsewhere");
  EXPECT_FALSE(batched.ok);
  EXPECT_EQ(batched.value, "File Save Error: the path holds a NUL character");
  EXPECT_EQ(tree(temp.path()), before);
  EXPECT_FALSE(fs::exists(single));
  EXPECT_FALSE(fs::exists(photos / "Watermark"));
}

TEST_F(WatermarkCommands, FailuresNameTheirCause) {
  write_text(temp.path() / "not-a-folder", "x");
  // A folder that occupies the target's name, so the save itself has to fail.
  fs::create_directories(photos / "Watermark/taken.jpg");
  struct Case {
    std::string cmd;
    Json args;
    std::string error;
  };
  // The first two URLs hold no comma and so have no encoded part. The next two have one that does
  // not decode: "*" is outside the Base64 alphabet, and "QQ" lacks its padding "==". The others
  // fail in the file system, so their texts carry the system's reason.
  const std::vector<Case> cases = {
      {"save_batch_image",
       {{"dataUrl", "data:image/jpeg;base64"}, {"fileName", "a.jpg"}, {"rootPath", photos.string()}},
       "Invalid Data URL"},
      {"export_watermark_image", {{"dataUrl", ""}, {"filePath", (temp.path() / "x.jpg").string()}}, "Invalid Data URL"},
      {"export_watermark_image",
       {{"dataUrl", "data:image/jpeg;base64,not*base64"}, {"filePath", (temp.path() / "x.jpg").string()}},
       "Base64 Decode Error: "},
      {"save_batch_image",
       {{"dataUrl", "data:image/jpeg;base64,QQ"}, {"fileName", "a.jpg"}, {"rootPath", photos.string()}},
       "Base64 Decode Error: "},
      {"save_batch_image",
       {{"dataUrl", data_url("x")}, {"fileName", "a.jpg"}, {"rootPath", (temp.path() / "not-a-folder").string()}},
       "Failed to create folder: Not a directory (os error 20)"},
      {"save_batch_image",
       {{"dataUrl", data_url("x")}, {"fileName", "taken.jpg"}, {"rootPath", photos.string()}},
       "File Save Error: "},
      {"export_watermark_image",
       {{"dataUrl", data_url("x")}, {"filePath", (temp.path() / "missing/x.jpg").string()}},
       "File Save Error: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.args.dump());
    auto answer = run(c.cmd, c.args);
    ASSERT_FALSE(answer.ok);
    ASSERT_TRUE(answer.value.is_string());
    auto text = answer.value.get<std::string>();
    // An expected text that ends in a space is a lead-in, and any other must match in full. rfind
    // with position 0 tests only the start of the string.
    if (c.error.back() == ' ') {
      // The decoder's or the system's text follows the lead-in.
      EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
      // The lead-in alone is not enough; a cause has to follow it.
      EXPECT_GT(text.size(), c.error.size()) << text;
    } else {
      EXPECT_EQ(text, c.error);
    }
  }
  // The rejected URLs must not leave an empty or partial file at their targets.
  EXPECT_FALSE(fs::exists(temp.path() / "x.jpg"));
  EXPECT_FALSE(fs::exists(photos / "Watermark/a.jpg"));
}

}  // namespace
}  // namespace pelnara::testing
