/*
 * Renders Photoshop scripts from JSON requests and checks the generated text, without starting
 * Photoshop. The path helpers come first, since the default fill script embeds the folders they
 * derive from a template path; the later tests cover the editing, saving and export scripts the
 * same way. Expected values are complete `var` lines searched for in the script, so changing a
 * variable's name, quoting or spacing breaks them while other script text stays free to change.
 * Refused input shows up as a result without a value. Only the numbering and PSD saving tests
 * touch the disk, each in its own temporary folder.
 */
#include "pelnara/engine/photoshop_scripts.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "pelnara/testing/temp_folder.hpp"

using namespace pelnara::engine::photoshop;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

// Below the root come a theme, a pack and a size folder. The theme is skipped, the pack name is
// kept, and the size is the part of its folder name before the underscore:
// Wedding/Pack_1/12x36_Templates gives 12x36_Data/RAW_DATA/Pack_1/. The root matches in lower case
// too and keeps its spelling in the result. Both folders end in a slash.
TEST(DefaultFillPaths, StockFoldersFromTheLibraryRoot) {
  struct Case {
    const char* path;
    const char* page;
    const char* background;
  } cases[] = {
      {"D:/Lib/NORVO_DATA/Wedding/Pack_1/12x36_Templates/2_3/a.jpg", "D:/Lib/NORVO_DATA/12x36_Data/RAW_DATA/Pack_1/",
       "D:/Lib/NORVO_DATA/12x36_Data/BACKGROUNDS/"},
      {"/home/ann/albums/studio/norvo_data/Baby Theme/Pack_7/12x30_Templates/3_2/b.jpg",
       "/home/ann/albums/studio/norvo_data/12x30_Data/RAW_DATA/Pack_7/",
       "/home/ann/albums/studio/norvo_data/12x30_Data/BACKGROUNDS/"},
      // The last NORVO_DATA segment is the root.
      {"/srv/NORVO_DATA/old/NORVO_DATA/T/P/10x20/x.jpg", "/srv/NORVO_DATA/old/NORVO_DATA/10x20_Data/RAW_DATA/P/",
       "/srv/NORVO_DATA/old/NORVO_DATA/10x20_Data/BACKGROUNDS/"},
      // Without one, the first three segments.
      {"E:/Work/Lib/Theme/Pack_2/12x36_Templates/2_3/a.jpg", "E:/Work/Lib/12x36_Data/RAW_DATA/Pack_2/",
       "E:/Work/Lib/12x36_Data/BACKGROUNDS/"},
  };
  for (const auto& c : cases) {
    auto folders = stock_folders(c.path);
    ASSERT_TRUE(folders) << c.path;
    EXPECT_EQ(folders->page_folder, c.page);
    EXPECT_EQ(folders->background_folder, c.background);
  }
  // The path stops at the pack, so there is no size folder to build from and no value comes back.
  EXPECT_FALSE(stock_folders("D:/Lib/NORVO_DATA/Wedding/Pack_1"));
  EXPECT_FALSE(stock_folders(""));
}

// The page sits one level above its thumbnail: the thumbnail segment is dropped and the extension
// becomes .sa. Just the last extension is replaced, so name.v2.jpg gives name.v2.sa, and a name
// without one gains it. A path that starts with the thumbnail segment has no folder in front and
// is refused.
TEST(DefaultFillPaths, CustomThemePage) {
  EXPECT_EQ(custom_page_path("D:/Lib/CustomTheme/Family/12x36_Templates/2_3/thumbnail/5.jpg").value(),
            "D:/Lib/CustomTheme/Family/12x36_Templates/2_3/5.sa");
  EXPECT_EQ(custom_page_path("a/thumbnail/name.v2.jpg").value(), "a/name.v2.sa");
  EXPECT_EQ(custom_page_path("a/thumbnail/noext").value(), "a/noext.sa");
  EXPECT_FALSE(custom_page_path("thumbnail/5.jpg"));
}

TEST(DefaultFillScript, RendersTheStockTemplate) {
  auto request = ordered_json::parse(R"({"photos": ["C:\\Shoot\\a.jpg", "D:/b's.jpg"],
      "templatePath": "D:\\Lib\\NORVO_DATA\\Wedding\\Pack_1\\12x36_Templates\\2_3\\a.jpg",
      "photoinfo": {"orientation": ["V", "H"]}, "resolution": "300", "save_option": "false"})");
  auto fill = render_default_fill(request);
  ASSERT_TRUE(fill) << fill.error();
  EXPECT_EQ(fill->kind, DefaultFillScript::Kind::stock);
  // Photo paths keep their backslashes, doubled for the script, while the template path is turned
  // to forward slashes. A photo path holding an apostrophe switches to double quotes. The
  // resolution arrived as a string and stays quoted. The save option is true because the text
  // "false" is a non-empty string, not a JSON boolean.
  for (const char* expected : {
           "var pageFolder = \"D:/Lib/NORVO_DATA/12x36_Data/RAW_DATA/Pack_1/\";",
           "var backgroundFolder = \"D:/Lib/NORVO_DATA/12x36_Data/BACKGROUNDS/\";",
           "var templatePath = \"D:/Lib/NORVO_DATA/Wedding/Pack_1/12x36_Templates/2_3/a.jpg\";",
           "var photoPaths = ['C:\\\\Shoot\\\\a.jpg', \"D:/b's.jpg\"];", "var photoOrientations = ['V', 'H'];",
           "var sizeRecord = [12, 36, '300'];", "var saveOption = true;", "var smartObject = false;"})
    EXPECT_NE(fill->script.find(expected), std::string::npos) << expected;
  // A numeric resolution is written without quotes. An explicit size wins over the 12x36 in the
  // template path; blanks around a number are ignored and so is a third part, so " 10 x20x5" gives
  // 10 and 20.
  request["resolution"] = 300;
  request["size"] = " 10 x20x5";
  EXPECT_NE(render_default_fill(request)->script.find("var sizeRecord = [10, 20, 300];"), std::string::npos);
}

TEST(DefaultFillScript, RendersTheCustomPageAndItsLogLine) {
  auto request = ordered_json::parse(R"({"photos": ["/p/1.jpg"], "smart_object": 1,
      "templatePath": "D:/Lib/CustomTheme/Family/12x36_Templates/2_3/thumbnail/5.jpg"})");
  auto fill = render_default_fill(request);
  ASSERT_TRUE(fill) << fill.error();
  EXPECT_EQ(fill->kind, DefaultFillScript::Kind::custom_page);
  EXPECT_NE(fill->script.find("var pageFile = \"D:/Lib/CustomTheme/Family/12x36_Templates/2_3/5.sa\";"),
            std::string::npos);
  EXPECT_NE(fill->script.find("var sizeRecord = [12, 36, 200];"), std::string::npos);
  // The log line holds the page, photos, orientations, size record, save option and smart object
  // flag, separated by spaces. The request has no photoinfo, resolution or save option, hence the
  // empty list, 200 and false; the number 1 makes the last flag true.
  EXPECT_EQ(fill->log_line, "D:/Lib/CustomTheme/Family/12x36_Templates/2_3/5.sa ['/p/1.jpg'] [] [12, 36, 200] false true");
}

TEST(DefaultFillScript, RequestsThatFail) {
  const char* bad[] = {
      R"({"templatePath": "D:/Lib/NORVO_DATA/W/P/12x36_Templates/a.jpg", "size": "12"})",
      R"({"templatePath": "D:/Lib/NORVO_DATA/W/P/12x36_Templates/a.jpg", "size": "twelvex36"})",
      R"({"templatePath": "D:/Lib/NORVO_DATA/W/P/12x36_Templates/a.jpg", "size": 12})",
      R"({"templatePath": "D:/Lib/NORVO_DATA/W/P/12x36_Templates/a.jpg", "photoinfo": []})",
      R"({"templatePath": "D:/Lib/NORVO_DATA/W"})",
      R"({})",
      R"({"templatePath": "thumbnail/a.jpg"})",
      R"({"templatePath": "D:/Lib/NORVO_DATA/W/P/12x36_Templates/a.jpg", "resolution": 1e400})",
  };
  for (const char* body : bad) {
    auto parsed = ordered_json::parse(body, nullptr, false);
    // 1e400 doesn't fit a double, so the parser discards that body. An infinite resolution built
    // by hand takes its place, with a template path whose size 1x2 is readable, which leaves the
    // resolution as the reason for refusal.
    if (parsed.is_discarded()) parsed = ordered_json::object({{"resolution", std::numeric_limits<double>::infinity()},
                                                              {"templatePath", "D:/Lib/NORVO_DATA/W/P/1x2_T/a.jpg"}});
    EXPECT_FALSE(render_default_fill(parsed)) << body;
  }
}

// An empty string, text that isn't JSON and a null pointer each give JSON null instead of an
// exception, so callers test for null. Members keep their order.
TEST(PhotoshopStatus, VersionResultIsParsedOrNull) {
  EXPECT_NE(render_photoshop_status().find("function checkVersion()"), std::string::npos);
  EXPECT_EQ(parse_version_result("{\"status\":true, \"appName\":\"Adobe Photoshop\"}").dump(),
            R"({"status":true,"appName":"Adobe Photoshop"})");
  EXPECT_TRUE(parse_version_result("").is_null());
  EXPECT_TRUE(parse_version_result("not json").is_null());
  EXPECT_TRUE(parse_version_result(nullptr).is_null());
}

TEST(SavePsdNumbering, NextNumberInARealFolder) {
  pelnara::testing::TempFolder temp;
  const fs::path& folder = temp.path();
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // the next numbering call.
  auto touch = [&](const std::string& name) { std::ofstream(folder / name) << "x"; };
  EXPECT_EQ(next_psd_name(folder).value(), "001");
  // The highest number directly in the folder is 12, which gives 013. Names such as notes.psd and
  // .psd carry no number, and sub/900.psd doesn't count because subfolders aren't searched.
  for (const char* name : {"001.psd", "007.PSD", "notes.psd", "12.psd", ".psd", "5.psd.bak", "x12.psd"}) touch(name);
  fs::create_directory(folder / "sub");
  touch("sub/900.psd");
  EXPECT_EQ(next_psd_name(folder).value(), "013");
  // Three digits are a minimum width, not a limit: 999 is followed by 1000.
  touch("999.psd");
  EXPECT_EQ(next_psd_name(folder).value(), "1000");
  // This number is beyond a 64-bit integer, so the count must not pass through one. Leading zeros
  // are dropped before adding one, and the mixed-case extension is accepted.
  touch("000099999999999999999999999.Psd");
  EXPECT_EQ(next_psd_name(folder).value(), "100000000000000000000000");
  EXPECT_FALSE(next_psd_name(folder / "missing"));
}

TEST(EditingScripts, PathsAreNormalisedAndQuoted) {
  // Each script is rendered while the table is built, and the loop only inspects results. An
  // absent background path normalises to ".", repeated and trailing separators vanish, and quotes
  // inside a path are escaped. The smart object value "no" counts as true, being a non-empty
  // string.
  struct Case {
    tl::expected<std::string, std::string> script;
    const char* line;
  } cases[] = {
      {render_bg_change(ordered_json::object()), "var backgroundFolder = \".\";"},
      {render_bg_change({{"bg_path", "D:\\Lib\\\\12x36_Data\\BACKGROUNDS\\"}}),
       "var backgroundFolder = \"D:/Lib/12x36_Data/BACKGROUNDS\";"},
      {render_change_image({{"photoPath", "C:/a/./b \"q\".jpg"}}), "var photoPath = \"C:/a/b \\\"q\\\".jpg\";"},
      {render_add_clip_or_text("D:\\Lib\\NORVO_CLIPS\\"),
       "var artFolder = \"D:/Lib/NORVO_CLIPS\";\nvar dialogTitle = \"Selecte Clip\";\nvar stepSuffix = \"(Clip "
       "Added)\";"},
      {render_ai_magic(ordered_json::object()), "var photosInfo = {};\nvar smartObject = false;"},
      {render_ai_magic(
           {{"photosInfo", {{"photosPath", {"C:\\a.jpg"}}, {"orientation", {"H"}}}}, {"smart_object", "no"}}),
       "var photosInfo = {'photosPath': ['C:\\\\a.jpg'], 'orientation': ['H']};\nvar smartObject = true;"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.script) << c.line;
    EXPECT_NE(c.script->find(c.line), std::string::npos) << *c.script;
    // None of the table's inputs contains a percent sign, so one found here would come from the
    // script template itself.
    EXPECT_EQ(c.script->find('%'), std::string::npos);
  }
  EXPECT_EQ(render_swap_images().find('%'), std::string::npos);
}

// A number or null where a path belongs is refused, unlike an absent background path, which has a
// default. The byte 0xFF can't occur in UTF-8, and a request must be an object, not an array.
TEST(EditingScripts, RefusedFields) {
  EXPECT_FALSE(render_bg_change({{"bg_path", 3}}));
  EXPECT_FALSE(render_change_image({{"photoPath", nullptr}}));
  EXPECT_FALSE(render_ai_magic({{"photosInfo", {{"photosPath", {std::string("\xff")}}}}}));
  EXPECT_FALSE(render_ai_magic(ordered_json::array()));
}

TEST(SaveScripts, SavePsdNumbersAndMakesTheJpegFolder) {
  pelnara::testing::TempFolder temp;
  const fs::path& folder = temp.path();
  std::ofstream(folder / "041.psd") << "x";
  auto with_jpg = render_save_psd(folder.string(), {{"save_with_jpg", "false"}});
  ASSERT_TRUE(with_jpg) << with_jpg.error();
  std::string base = folder.string();
  EXPECT_NE(with_jpg->find("var psdFile = \"" + base + "/042.psd\";\nvar jpgFile = \"" + base +
                           "/JPG/042.jpg\";\nvar automatic = false;\nvar withJpg = true;"),
            std::string::npos);
  EXPECT_TRUE(fs::is_directory(folder / "JPG"));
  // The folder doesn't exist beforehand, yet rendering succeeds and numbering starts at 001.
  // Without the JPEG option the JPEG path is an empty string.
  auto plain = render_save_psd(folder.string() + "/new\\sub", {{"auto_save", 1}});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_NE(plain->find("/new/sub/001.psd\";\nvar jpgFile = \"\";\nvar automatic = true;\nvar withJpg = false;"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(folder / "new\\sub" / "JPG"));
  // The given folder is an existing regular file, so the call fails.
  EXPECT_FALSE(render_save_psd((folder / "041.psd").string(), ordered_json::object()));
}

TEST(SaveScripts, CompileAndExport) {
  auto compile = render_compile_psd({{"data_path", "D:\\Lib\\\\NORVO_DATA\\"}});
  ASSERT_TRUE(compile);
  EXPECT_NE(compile->find("var libraryRoot = \"D:/Lib/NORVO_DATA\";"), std::string::npos);
  // The library root has no default: absent and null are both refused.
  EXPECT_FALSE(render_compile_psd(ordered_json::object()));
  EXPECT_FALSE(render_compile_psd({{"data_path", nullptr}}));

  auto body =
      ordered_json::parse(R"({"path": "D:/Out", "res": 300, "jpg": true, "data": [{"template": "a\"b\u00e9"}]})");
  auto album = render_album_export(body);
  ASSERT_TRUE(album);
  EXPECT_NE(
      album->find(
          R"(var exportRequest = {"path": "D:/Out", "res": 300, "jpg": true, "data": [{"template": "a\"b\u00e9"}]};)"),
      std::string::npos);
  EXPECT_FALSE(render_album_export({{"data", std::string("\xff")}}));
}
