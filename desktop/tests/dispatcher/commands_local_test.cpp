// The local folder, workspace state, scan, selection copy and PSD export
// commands, one call each through the command channel: the declared
// arguments reach the bodies (which have their own tests).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "converter/commands.hpp"
#include "dispatcher/dispatcher.hpp"
#include "extract_selected_images/commands.hpp"
#include "lib/commands.hpp"
#include "pelnara/base/file_io.hpp"
#include "pelnara/base/shared_schema.hpp"
#include "psd_test_writer.hpp"
#include "test_support.hpp"
#include "upload/commands.hpp"

namespace pelnara::testing {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, because an ofstream does not create them. The stream is a
// temporary that closes at the end of the statement, so the bytes are in the file before the
// function returns.
void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Runs real command bodies over a small photo folder: Day1/a.jpg in a subfolder and b.png directly
// in the root. Each test sends page calls through ask or ok and then checks the answer, the files
// or both.
class LocalCommands : public ::testing::Test {
 protected:
  // Declared before root, which is computed from it, and before app, so that app is destroyed
  // while data still exists.
  TempAppData data;
  fs::path root = data.root() / "Photos";
  std::unique_ptr<shell::HeadlessApp> app;
  // Raised by one per call, so no two calls made through ask share an id.
  std::uint64_t next_id = 1;

  // Registers just the four modules under test. A command from another module would be answered as
  // unavailable, so a test that needs one must add its registration here.
  void SetUp() override {
    dispatcher::Registry registry;
    lib::register_commands(registry);
    upload::register_commands(registry);
    extract_selected_images::register_commands(registry);
    converter::register_commands(registry);
    app = started_command_app(std::move(registry));
    write(root / "Day1/a.jpg", "jpeg-a");
    write(root / "b.png", "png-b");
  }

  // Sends one call as the splashscreen page and returns its answer, successful or not. A call
  // without an answer throws, which fails the test instead of handing back an empty delivery.
  shell::PageDelivery ask(const std::string& cmd, Json args) {
    std::uint64_t id = next_id++;
    app->page_message("splashscreen", call(id, cmd, std::move(args)));
    // Task commands answer from a worker, so the replies are complete only after settling.
    app->settle();
    // Picks by id, so that the answer to another call of the same test is not taken for this one.
    for (const auto& d : replies(*app, "splashscreen")) {
      if (d.id == id) return d;
    }
    throw std::runtime_error("no answer to " + cmd);
  }
  // For calls that must succeed. A function returning a value cannot use ASSERT, so a failure is
  // recorded with the error text and the comparison at the caller still runs.
  Json ok(const std::string& cmd, Json args) {
    auto d = ask(cmd, std::move(args));
    EXPECT_TRUE(d.ok) << cmd << ": " << d.value.dump();
    return d.value;
  }
};

TEST_F(LocalCommands, FolderAndImageCommands) {
  EXPECT_EQ(ok("get_sub_folders", {{"folderPath", root.string()}, {"recursive", false}}), Json({"Day1"}));
  // Only b.png is expected: the photo in Day1 is not listed for its parent folder.
  EXPECT_EQ(ok("get_folder_images", {{"folderPath", root.string()}}), Json({(root / "b.png").string()}));
  // The file holds 5 bytes, which rounds down to 0.0 at one decimal.
  EXPECT_EQ(ok("get_file_size", {{"filePath", (root / "b.png").string()}}), "0.0 MB");
  auto target = root / "final.jpg";
  EXPECT_TRUE(ask("save_final_image", {{"path", target.string()}, {"base64Data", "aGVsbG8="}}).ok);
  EXPECT_EQ(*base::read_file(target), "hello");
  // A number where a text is declared is refused during decoding, before the body could write
  // anything.
  EXPECT_FALSE(ask("save_final_image", {{"path", target.string()}, {"base64Data", 7}}).ok);
}

// The steps build on each other: the list is empty, holds the marked image, and is empty again
// after removal, so their order matters.
TEST_F(LocalCommands, WorkspaceStateCommands) {
  auto folder = root.string();
  auto image = (root / "b.png").string();
  EXPECT_EQ(ok("get_used_images", {{"folderPath", folder}}), Json::array());
  EXPECT_EQ(ok("mark_images_used", {{"folderPath", folder}, {"imagePaths", {image}}}), true);
  EXPECT_EQ(ok("get_used_images", {{"folderPath", folder}}), Json({image}));
  EXPECT_EQ(ok("remove_images_used", {{"folderPath", folder}, {"imagePaths", {image}}}), true);
  EXPECT_EQ(ok("get_used_images", {{"folderPath", folder}}), Json::array());
  EXPECT_EQ(ok("get_used_templates", {{"folderPath", folder}}), Json::array());
  // Stored as any JSON and expected back unchanged, nested array included.
  Json queue = {{"queue", {1, 2}}};
  EXPECT_EQ(ok("save_ai_designer_state", {{"folderPath", folder}, {"data", queue}}), true);
  EXPECT_EQ(ok("get_ai_designer_state", {{"folderPath", folder}}), queue);
  // The list is checked before any file is touched.
  auto refused = ask("mark_images_used", {{"folderPath", folder}, {"imagePaths", image}});
  EXPECT_FALSE(refused.ok);
  // rfind with position 0 returns 0 only if the message starts with this prefix. The rest of the
  // text is left open here.
  EXPECT_EQ(refused.value.get<std::string>().rfind("invalid args `imagePaths` for command `mark_images_used`: ", 0),
            0u);
}

TEST_F(LocalCommands, ScanAndSelectionCopyWithItsProgressEvents) {
  auto scan = ok("scan_local_folder", {{"path", root.string()}});
  // Photos are counted per subfolder, and those lying directly in the scanned folder are counted
  // under "Root": a.jpg gives the first 1, b.png the second.
  EXPECT_EQ(scan["Day1"]["count"], 1);
  EXPECT_EQ(scan["Root"]["count"], 1);

  // The shared database with one selected photo of this project.
  auto db_file = data.app_folder() / "pelnara_studio.db";
  // SQLite creates a missing database file but not a missing folder.
  fs::create_directories(data.app_folder());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, base::kSharedSchema, nullptr, nullptr, nullptr), SQLITE_OK);
  // The path is matched by dropping its first segment, Client, and then the project folder name,
  // Photos. That leaves Day1/a.jpg, which exists under root.
  ASSERT_EQ(sqlite3_exec(db, R"sql(
    INSERT INTO file_uploads_v4 (project_id, full_path, file_name, s3_path, selected)
      VALUES ('p', '1', 'a.jpg', 'Client/Photos/Day1/a.jpg', 1);)sql",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  // The page has to be listening before the copy starts, because progress is emitted while the
  // command runs. Id 500 stays clear of the ids that ask counts up from 1.
  app->page_message("splashscreen",
                    call(500, "plugin:event|listen",
                         {{"event", "extraction-progress"}, {"target", {{"kind", "Any"}}}, {"handler", 3}}));
  EXPECT_EQ(ok("copy_selected_images", {{"projectRootStr", root.string()}}), nullptr);
  // The copy lands in a Selected folder beside the original, not in one common folder.
  EXPECT_EQ(*base::read_file(root / "Day1/Selected/a.jpg"), "jpeg-a");
  std::vector<Json> progress;
  // Deliveries hold replies and events together, so the kind is checked before reading the
  // payload.
  for (const auto& d : app->deliveries("splashscreen")) {
    if (d.kind == shell::PageDelivery::Kind::Event) progress.push_back(d.value["payload"]);
  }
  EXPECT_EQ(progress, std::vector<Json>({{{"current", 1}, {"total", 1}, {"file", "a.jpg"}}}));
}

TEST_F(LocalCommands, PsdExport) {
  pelnara::test::PsdSpec spec;
  // 4 by 2 pixels make 8 samples, the length given to each of the three planes below. A change of
  // size must change that length too.
  spec.width = 4, spec.height = 2;
  spec.planes.assign(3, std::vector<std::uint16_t>(8, 200));
  write(root / "sheet.psd", pelnara::test::write_psd(spec));
  auto out = root / "out";
  fs::create_directories(out);
  auto written =
      ok("export_psd_to_image",
         {{"filePath", (root / "sheet.psd").string()}, {"outputDir", out.string()}, {"outputFormat", "PNG"}});
  // The name comes from the PSD and the extension from the format in lower case: sheet.psd with
  // "PNG" gives sheet.png.
  EXPECT_EQ(written, (out / "sheet.png").string());
  // A PNG file starts with one non-text byte followed by the letters PNG, hence the offset of 1.
  EXPECT_EQ(base::read_file(out / "sheet.png")->substr(1, 3), "PNG");
  auto refused =
      ask("export_psd_to_image",
          {{"filePath", (root / "sheet.psd").string()}, {"outputDir", out.string()}, {"outputFormat", "../x"}});
  // The format becomes part of the output file name, so a value containing a path is refused.
  EXPECT_FALSE(refused.ok);
}

}  // namespace
}  // namespace pelnara::testing
