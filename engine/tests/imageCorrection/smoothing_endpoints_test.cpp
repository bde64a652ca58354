// The smoothing endpoints through the real Engine: one photo into the single
// result, and the bulk job over folder trees the tests write, with its order
// of checks, progress, stop, output tree and overwrite mode.
#include <set>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "../e2e/e2e_fixture.hpp"
#include "../upload/photo_fixtures.hpp"
#include "pelnara/testing/files.hpp"

using namespace pelnara::engine::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

class Smoothing : public EngineTest {
 protected:
  fs::path work_ = appdata_ / "work";
  fs::path temp_ = appdata_ / "tmp";

  void SetUp() override {
    fs::create_directories(temp_);
    fs::create_directories(work_);
    engine_ = std::make_unique<EngineProcess>(PELNARA_ENGINE_BINARY, appdata_,
                                              EngineProcess::Variables{{"TMPDIR", temp_.string()}});
    ASSERT_TRUE(engine_->wait_running()) << engine_->error_output();
  }

  fs::path photo(const std::string& relative, int width = 48, int height = 32, unsigned seed = 7) {
    const fs::path file = work_ / relative;
    std::vector<std::uint8_t> bytes;
    cv::imencode(fs::path(relative).extension().string(), photo_like(width, height, seed), bytes);
    write_bytes(file, std::string(bytes.begin(), bytes.end()));
    return file;
  }
  Json bulk(const Json& body) { return signed_json("POST", "bulk-process", body.dump()); }
  Json progress() { return signed_json("GET", "progress"); }
  Json wait_end() {
    Json record;
    for (int i = 0; i < 600; ++i) {
      record = progress();
      if (record["status"] != "processing") break;
      std::this_thread::sleep_for(25ms);
    }
    return record;
  }
  // Every file below `folder`, as relative paths.
  std::set<std::string> tree(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) out.insert(fs::relative(entry.path(), folder).string());
    }
    return out;
  }
};

TEST_F(Smoothing, OnePhotoGoesToTheSingleResultInThePrivateFolder) {
  EXPECT_EQ(progress().dump(), R"({"current":0,"total":0,"status":"idle"})");
  const fs::path source = photo("portrait.jpg", 40, 30);
  const fs::path single = temp_ / ("pelnara-" + std::to_string(::getuid())) / "Pelnara_Smooth.bmp";
  Json reply = signed_json("POST", "smooth-image", Json{{"file_path", source.string()}}.dump());
  EXPECT_EQ(reply.dump(), Json({{"status", true}, {"msg", "Successfull"}, {"file_path", single.string()}}).dump());
  cv::Mat result = cv::imread(single.string(), cv::IMREAD_UNCHANGED);
  EXPECT_EQ(result.cols, 40);
  EXPECT_EQ(result.rows, 30);
  EXPECT_EQ(fs::status(single.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // Unreadable photos and an empty path end as faults; the old result stays.
  pelnara::testing::write_text(work_ / "fake.jpg", "text, not a photo");
  for (const Json& body : {Json{{"file_path", (work_ / "fake.jpg").string()}}, Json::object()}) {
    auto failed = signed_call("POST", "smooth-image", body.dump());
    EXPECT_EQ(failed.status, 500) << body.dump() << failed.body;
  }
  EXPECT_EQ(cv::imread(single.string()).cols, 40);
}

TEST_F(Smoothing, TheBulkRequestChecksInItsOrder) {
  photo("only/a.webp");
  photo("only/b.bmp");
  pelnara::testing::write_text(work_ / "empty" / "x.jpg", "");
  pelnara::testing::write_text(work_ / "empty" / "y.png", "");
  photo("photos/a.jpg");
  const std::string no_images =
      R"({"status":"error","msg":"Selected folder is empty or has no valid images.","Files":false})";
  const std::string invalid_role = R"({"status":"error","msg":"Invalid processing role selected.","Files":true})";
  struct Case {
    Json body;
    std::string reply;
  };
  const Case cases[] = {
      {{{"path", (work_ / "missing").string()}, {"role", "smooth"}}, no_images},
      {{{"path", (work_ / "photos" / "a.jpg").string()}, {"role", "smooth"}}, no_images},
      {{{"path", (work_ / "only").string()}, {"role", "smooth"}}, no_images},
      {{{"path", ""}, {"role", "smooth"}}, no_images},
      {{{"role", "smooth"}}, no_images},
      {{{"path", "work/photos"}, {"role", "smooth"}}, no_images},
      // The disk check before the role: empty photos fail it whatever the role.
      {{{"path", (work_ / "empty").string()}, {"role", "bg_remove"}},
       R"({"status":"error","msg":"Files not found or 0 bytes size.","Files":true})"},
      {{{"path", (work_ / "photos").string()}, {"role", "bg_remove"}}, invalid_role},
      {{{"path", (work_ / "photos").string()}}, invalid_role},
  };
  for (const auto& c : cases) EXPECT_EQ(bulk(c.body).dump(), c.reply) << c.body.dump();
  EXPECT_EQ(progress()["status"], "idle") << "no refused request touches the record";
  EXPECT_FALSE(fs::exists(work_ / "photos" / "Pelnara Retouch"));
}

// A NUL would cut the path short for the system; a relative photo would be
// looked for below the Engine's own folder. The bulk job keeps answering a
// relative folder as empty.
TEST_F(Smoothing, PathsThatANulCutsShortAndRelativePhotosAre422) {
  const fs::path source = photo("Hochzeit 2024/IMG_20240501_143022 \xC3\xA9t\xC3\xA9.jpg");
  photo("Hochzeit 2024/b.jpg");
  const std::string nul("\0", 1);
  struct Case {
    std::string endpoint;
    Json body;
    std::string loc, type;
  };
  const Case cases[] = {
      {"smooth-image", {{"file_path", source.string() + nul + ".txt"}}, R"(["body","file_path"])", "path_nul"},
      {"smooth-image", {{"file_path", "work/Hochzeit 2024/b.jpg"}}, R"(["body","file_path"])", "path_absolute"},
      {"smooth-image", {{"file_path", ""}}, R"(["body","file_path"])", "path_absolute"},
      {"bulk-process",
       {{"path", (work_ / "Hochzeit 2024").string() + nul + "/x"}, {"role", "smooth"}},
       R"(["body","path"])",
       "path_nul"},
      {"bulk-process", {{"path", nul}, {"role", "smooth"}}, R"(["body","path"])", "path_nul"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto reply = signed_call("POST", c.endpoint, c.body.dump());
    EXPECT_EQ(reply.status, 422) << reply.body;
    auto detail = Json::parse(reply.body, nullptr, false)["detail"];
    ASSERT_TRUE(detail.is_array() && detail.size() == 1) << reply.body;
    EXPECT_EQ(detail[0]["loc"].dump(), c.loc);
    EXPECT_EQ(detail[0]["type"], c.type);
  }
  EXPECT_EQ(progress()["status"], "idle");
  EXPECT_FALSE(fs::exists(work_ / "Hochzeit 2024" / "Pelnara Retouch"));
}

TEST_F(Smoothing, ABulkJobMirrorsTheTreeIntoItsOutputFolderAndASecondRunDoesNotEnterIt) {
  photo("top.jpg");
  photo("Upper.JPEG");
  photo("day one/b.png");
  photo("day one/deep/c.jpg");
  photo("day two/d.PNG");
  photo("day two/skip.webp");
  pelnara::testing::write_text(work_ / "day two" / "broken.jpg", "not a photo");
  fs::create_directory_symlink(work_ / "day one", work_ / "linked");
  const std::set<std::string> outputs = {"Pelnara Retouch/top.jpg", "Pelnara Retouch/Upper.JPEG",
                                         "Pelnara Retouch/day one/b.png", "Pelnara Retouch/day one/deep/c.jpg",
                                         "Pelnara Retouch/day two/d.PNG"};
  std::set<std::string> sources = tree(work_);

  // A stop with no job running is forgotten by the next job.
  EXPECT_EQ(signed_json("GET", "stop-bulk").dump(), R"({"status":"success","message":"Process Stopped by user."})");
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(bulk({{"path", work_.string()}, {"role", "smooth"}}).dump(), R"({"status":"started","total":6})");
    Json record = wait_end();
    EXPECT_EQ(record.dump(), R"({"current":6,"total":6,"status":"completed"})");
    std::set<std::string> expected = sources;
    expected.insert(outputs.begin(), outputs.end());
    EXPECT_EQ(tree(work_), expected);
  }
  // Each output is the smoothed photo in its own format and size.
  for (const auto& [relative, signature] : std::vector<std::pair<std::string, std::string>>{
           {"Pelnara Retouch/day one/b.png", "\x89PNG"}, {"Pelnara Retouch/Upper.JPEG", "\xff\xd8\xff"}}) {
    EXPECT_EQ(pelnara::testing::read_text(work_ / relative).rfind(signature, 0), 0u) << relative;
    EXPECT_EQ(cv::imread((work_ / relative).string()).size(), cv::Size(48, 32)) << relative;
  }
}

TEST_F(Smoothing, OverwriteReplacesEachPhotoInItsFormatAndAddsNothing) {
  const fs::path a = photo("a.png"), b = photo("sub/b.jpg");
  const std::string before_a = pelnara::testing::read_text(a), before_b = pelnara::testing::read_text(b);
  const auto files = tree(work_);
  EXPECT_EQ(bulk({{"path", work_.string()}, {"role", "smooth"}, {"overwrite", true}})["status"], "started");
  EXPECT_EQ(wait_end()["status"], "completed");
  EXPECT_EQ(tree(work_), files);
  EXPECT_NE(pelnara::testing::read_text(a), before_a);
  EXPECT_NE(pelnara::testing::read_text(b), before_b);
  EXPECT_EQ(pelnara::testing::read_text(a).rfind("\x89PNG", 0), 0u);
  EXPECT_EQ(pelnara::testing::read_text(b).rfind("\xff\xd8\xff", 0), 0u);
}

TEST_F(Smoothing, AFailedWriteIsPrintedAndTheCountMovesOnAtTheNextSuccess) {
  // In walk order: a.jpg, x/b.jpg, x/deeper/c.jpg. A folder stands where the
  // output of x/b.jpg would be written.
  photo("a.jpg");
  photo("x/b.jpg");
  photo("x/deeper/c.jpg");
  fs::create_directories(work_ / "Pelnara Retouch" / "x" / "b.jpg");
  EXPECT_EQ(bulk({{"path", work_.string()}, {"role", "smooth"}})["total"], 3);
  EXPECT_EQ(wait_end().dump(), R"({"current":3,"total":3,"status":"completed"})");
  EXPECT_TRUE(engine_->wait_for_output("Error processing " + (work_ / "x" / "b.jpg").string() + ": ", 5s))
      << engine_->standard_output();
  EXPECT_TRUE(fs::exists(work_ / "Pelnara Retouch" / "x" / "deeper" / "c.jpg"));
  EXPECT_TRUE(fs::is_directory(work_ / "Pelnara Retouch" / "x" / "b.jpg"));
}

TEST_F(Smoothing, AStopEndsTheJobBeforeItsNextPhoto) {
  for (int i = 0; i < 30; ++i) photo("photo-" + std::to_string(100 + i) + ".jpg", 640, 480, i);
  EXPECT_EQ(bulk({{"path", work_.string()}, {"role", "smooth"}}).dump(), R"({"status":"started","total":30})");
  EXPECT_EQ(progress()["status"], "processing");
  Json record;
  for (int i = 0; i < 400; ++i) {
    record = progress();
    if (record["current"] >= 1) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(record["current"], 1);
  signed_json("GET", "stop-bulk");
  record = wait_end();
  EXPECT_EQ(record["status"], "stopped") << record.dump();
  const int current = record["current"];
  EXPECT_LT(current, 30);
  EXPECT_EQ(tree(work_ / "Pelnara Retouch").size(), static_cast<std::size_t>(current));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(progress(), record) << "nothing runs after the stop";
}

}  // namespace
