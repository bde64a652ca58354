/*
 * Runs the template listing, the favourites file and the used-template marks against real files,
 * with a fresh temp folder for each test. Favourites are saved to and loaded from .favTemp.dat in
 * the given folder, as base64 over JSON text. The marks live in .thumbs/project_state.bin, where
 * marking and unmarking edit the list of used templates. The tests check both the returned value
 * and what is left on disk, so a change to either file format shows up here.
 */
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/project_state.hpp"
#include "lib/templates.hpp"
#include "pelnara/base/base64.hpp"
#include "pelnara/testing/files.hpp"
#include "pelnara/testing/temp_folder.hpp"

namespace pelnara::lib {
namespace {

using nlohmann::json;
using testing::read_text;
using testing::TempFolder;
using testing::write_text;

TEST(Templates, ListsThePreviewImagesInNameOrder) {
  TempFolder dir;
  // Created out of order, so the sorted result cannot come from the order of creation. "02.JPG"
  // shows that the extension is matched without regard to case.
  for (const char* name : {"02.JPG", "01.sat", "01.jpg", "10.png", "b.webp", "A.jpeg", "list.txt", "page.psd"})
    write_text(dir.str(name), "x");
  std::filesystem::create_directories(dir.path() / "RawData");
  // A folder is left out even when its name ends like an image.
  std::filesystem::create_directories(dir.path() / "thumbnail.jpg");
  // A link to an existing image is listed under the link's own name, while the dangling one below
  // is skipped.
  std::filesystem::create_symlink(dir.path() / "01.jpg", dir.path() / "link.png");
  std::filesystem::create_symlink(dir.path() / "gone.jpg", dir.path() / "dangling.jpg");
  auto listed = get_templates(dir.str());
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> expected;
  for (const char* name : {"01.jpg", "02.JPG", "10.png", "A.jpeg", "b.webp", "link.png"})
    expected.push_back(dir.str(name));
  EXPECT_EQ(*listed, json(expected));
}

// A path that does not exist gives an empty list, but one that exists and is a plain file is an
// error carrying the system's text.
TEST(Templates, MissingFoldersAreEmptyAndUnlistableOnesFail) {
  TempFolder dir;
  EXPECT_EQ(get_templates(dir.str("nothing/here")), json::array());
  write_text(dir.str("file"), "x");
  auto not_a_folder = get_templates(dir.str("file"));
  ASSERT_FALSE(not_a_folder);
  EXPECT_NE(not_a_folder.error().find("Not a directory"), std::string::npos) << not_a_folder.error();
}

TEST(Favorites, SaveStoresBase64OfCompactJsonAndLoadAnswersIt) {
  TempFolder dir;
  const json favorites = json::array({"C:\\T\\a.jpg", "/lib/b.png"});
  EXPECT_EQ(save_favorite_template(dir.str(), favorites), json({{"success", true}}));
  const std::string stored = read_text(dir.str(".favTemp.dat"));
  // The JSON has no blank after the comma. In the raw string each backslash of the path appears
  // twice, as JSON escapes it.
  EXPECT_EQ(stored, base::base64_encode(std::string(R"(["C:\\T\\a.jpg","/lib/b.png"])")));
  EXPECT_EQ(load_favorite_template(dir.str()), favorites);
  // Objects keep their keys in ascending order and load as they are.
  ASSERT_TRUE(save_favorite_template(dir.str(), json::parse(R"({"z":1,"a":[true]})")));
  EXPECT_EQ(read_text(dir.str(".favTemp.dat")), base::base64_encode(std::string(R"({"a":[true],"z":1})")));
  EXPECT_EQ(load_favorite_template(dir.str()), json::parse(R"({"a":[true],"z":1})"));
}

TEST(Favorites, LoadReadsWhatItCanAndNamesEachFault) {
  TempFolder dir;
  EXPECT_EQ(load_favorite_template(dir.str("none")), json::array());
  // The faults follow the stages of loading: file text, base64, UTF-8, then JSON. The stripped
  // sample has 7 characters, not a multiple of 4. The byte C3 opens a two-byte sequence that the
  // quote after it breaks. The 200 nested brackets are well formed and are refused for depth
  // alone.
  struct Case {
    const char* what;
    std::string content;
    const char* expected;  // a failure text begins with it; empty: success
  } cases[] = {
      {"a line break at the end", base::base64_encode(std::string("[\"a\"]")) + "\r\n", ""},
      {"no padding needed", "WyJhYiJd", ""},
      {"padding stripped", "WyJhIl0", "Decode error: "},
      {"not text", "\xFF\xFE", "stream did not contain valid UTF-8"},
      {"decoded bytes not UTF-8", base::base64_encode(std::string("[\"\xC3\"]")), "invalid utf-8"},
      {"decoded text not JSON", base::base64_encode(std::string("[1,")), "[json.exception.parse_error"},
      {"nested too deep", base::base64_encode(std::string(200, '[') + std::string(200, ']')), "JSON nested more"},
  };
  for (const auto& c : cases) {
    write_text(dir.str(".favTemp.dat"), c.content);
    auto loaded = load_favorite_template(dir.str());
    if (std::string(c.expected).empty()) {
      // The streamed text is evaluated only when the check fails, so `error()` is not called on a
      // successful result.
      EXPECT_TRUE(loaded) << c.what << ": " << loaded.error();
    } else {
      ASSERT_FALSE(loaded) << c.what;
      EXPECT_EQ(loaded.error().rfind(c.expected, 0), 0u) << c.what << ": " << loaded.error();
    }
  }
}

TEST(Favorites, SaveReplacesThroughLinksKeepsTheModeAndRefusesWhatAPlainWriteWould) {
  TempFolder dir;
  std::filesystem::create_directories(dir.path() / "real");
  write_text(dir.str("real/.favTemp.dat"), "old");
  ::chmod(dir.str("real/.favTemp.dat").c_str(), 0640);
  std::filesystem::create_directories(dir.path() / "linked");
  // The folder "linked" holds just a link to the file in "real". Renaming a new file over the
  // link's own path would replace the link and leave the real file old; the checks below rule that
  // out.
  std::filesystem::create_symlink(dir.path() / "real/.favTemp.dat", dir.path() / "linked/.favTemp.dat");
  ASSERT_TRUE(save_favorite_template(dir.str("linked"), json::array({"x"})));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "linked/.favTemp.dat"));
  EXPECT_EQ(load_favorite_template(dir.str("real")), json::array({"x"}));
  struct stat st {};
  ::stat(dir.str("real/.favTemp.dat").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A missing folder is an error and is not created on demand.
  auto missing = save_favorite_template(dir.str("absent"), json::array());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("Failed to save favorites: ", 0), 0u) << missing.error();

  // Kept for last because GTEST_SKIP leaves the test at once; the checks above have run by then,
  // even where a file cannot be made unwritable.
  if (!testing::make_unwritable(dir, dir.path() / "real/.favTemp.dat")) GTEST_SKIP() << testing::kNoUnwritableFile;
  auto refused = save_favorite_template(dir.str("real"), json::array({"y"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Failed to save favorites: ", 0), 0u) << refused.error();
  // A refused save must leave the earlier favourites readable.
  EXPECT_EQ(load_favorite_template(dir.str("real")), json::array({"x"}));
}

TEST(TemplateMarks, UsedTemplatesAreAddedOnceAndRemovedInPlace) {
  TempFolder dir;
  ASSERT_EQ(mark_templates_used(dir.str(), {"t\\1.jpg"}), json(true));
  // Comparing the whole file shows that the first mark creates it from the default configuration
  // plus this one entry, with the backslash kept.
  ProjectConfig expected = default_project_config();
  expected.used_templates = {"t\\1.jpg"};
  EXPECT_EQ(read_text(dir.str(".thumbs/project_state.bin")), encode_project_config(expected));

  // Duplicates are dropped within a call and against the stored list: t\1.jpg and the second b add
  // nothing here, and the next call adds d alone.
  ASSERT_EQ(mark_templates_used(dir.str(), {"b", "t\\1.jpg", "b", "c"}), json(true));
  ASSERT_EQ(mark_templates_used(dir.str(), {"c", "d"}), json(true));
  EXPECT_EQ(read_project_config(dir.str())->used_templates, (std::vector<std::string>{"t\\1.jpg", "b", "c", "d"}));
  // Names that are not in the list, such as "zz", are ignored, and the remaining entries keep
  // their order.
  ASSERT_EQ(mark_templates_unused(dir.str(), {"b", "d", "zz"}), json(true));
  EXPECT_EQ(read_project_config(dir.str())->used_templates, (std::vector<std::string>{"t\\1.jpg", "c"}));
}

// Nothing can be removed from a list that does not exist, so the call succeeds without creating
// the state file. The .thumbs folder is made all the same.
TEST(TemplateMarks, UnmarkingWithoutAStateFileWritesNothing) {
  TempFolder dir;
  ASSERT_EQ(mark_templates_unused(dir.str(), {"a"}), json(true));
  EXPECT_TRUE(std::filesystem::is_directory(dir.str(".thumbs")));
  EXPECT_FALSE(std::filesystem::exists(dir.str(".thumbs/project_state.bin")));
}

TEST(TemplateMarks, AFailedWriteAnswersTheSystemsText) {
  TempFolder dir;
  // A folder at the state file's path makes the write fail whatever rights the user running the
  // test has.
  write_text(dir.str(".thumbs/project_state.bin/inside"), "a folder where the file should be");
  auto used = mark_templates_used(dir.str(), {"a"});
  ASSERT_FALSE(used);
  EXPECT_NE(used.error().find("os error"), std::string::npos) << used.error();
  // Unlike an absent state file, one that cannot be used makes unmarking fail.
  auto unused = mark_templates_unused(dir.str(), {"a"});
  ASSERT_FALSE(unused);
  EXPECT_NE(unused.error().find("os error"), std::string::npos) << unused.error();
}

}  // namespace
}  // namespace pelnara::lib
