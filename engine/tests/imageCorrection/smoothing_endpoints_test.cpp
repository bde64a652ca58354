// The smoothing endpoints through the real Engine: one photo into the single
// result, and the bulk job over folder trees the tests write, with its order
// of checks, progress, stop, output tree and overwrite mode.
#include <sys/stat.h>
#include <set>
#include <thread>

#include <png.h>
#include <opencv2/imgcodecs.hpp>

#include "../e2e/e2e_fixture.hpp"
#include "../upload/photo_fixtures.hpp"
#include "pelnara/testing/eventually.hpp"
#include "pelnara/testing/files.hpp"

using namespace pelnara::engine::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Starts a real engine process for a test and judges it by its signed JSON replies, the files it
// leaves on disk and what it prints. Photos are written below work_, then smooth-image or
// bulk-process is called on them. A bulk request only answers that the job has started, so the
// tests poll the progress record until it leaves "processing" before they look at the output tree.
// The single result goes below temp_, which the engine receives as TMPDIR.
class Smoothing : public EngineTest {
 protected:
  // Both folders derive from appdata_ of the base class, which is initialised before the members
  // here.
  fs::path work_ = appdata_ / "work";
  // A backslash is a character of a Linux name: paths keep it both ways.
  fs::path temp_ = appdata_ / "tmp\\files";

  // Takes the place of the base class's SetUp, which is not called. The folders are made first
  // because the process gets temp_ in its environment when it starts. If the engine never runs,
  // the fatal assertion also keeps the test body from running.
  void SetUp() override {
    fs::create_directories(temp_);
    fs::create_directories(work_);
    engine_ = std::make_unique<EngineProcess>(PELNARA_ENGINE_BINARY, appdata_,
                                              EngineProcess::Variables{{"TMPDIR", temp_.string()}});
    ASSERT_TRUE(engine_->wait_running()) << engine_->error_output();
  }

  // The extension of `relative` picks the encoder, so "b.png" holds PNG data and "Upper.JPEG" JPEG
  // data. The default size of 48 x 32 is what the bulk test later expects of its outputs.
  fs::path photo(const std::string& relative, int width = 48, int height = 32, unsigned seed = 7) {
    const fs::path file = work_ / relative;
    std::vector<std::uint8_t> bytes;
    cv::imencode(fs::path(relative).extension().string(), photo_like(width, height, seed), bytes);
    write_bytes(file, std::string(bytes.begin(), bytes.end()));
    return file;
  }
  // A PNG of one flat colour (1 bit per pixel, so even 20000 x 20000 is a
  // few kilobytes) that claims far more pixels than the smoothing takes.
  fs::path flat_png(const std::string& relative, png_uint_32 width, png_uint_32 height) {
    const fs::path file = work_ / relative;
    // fopen makes no folders, and a name such as "day/b huge.png" needs one.
    fs::create_directories(file.parent_path());
    std::FILE* out = std::fopen(file.c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, out);
    png_set_IHDR(png, info, width, height, 1, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Two entries are all that one bit per pixel can select. The rows below are zero throughout,
    // so each pixel takes entry 0.
    png_color palette[] = {{180, 140, 120}, {0, 0, 0}};
    png_set_PLTE(png, info, palette, 2);
    png_write_info(png, info);
    // Eight pixels share a byte, rounded up: a width of 20000 needs 2500 bytes. The same row is
    // written `height` times, so a huge picture never has to fit in memory here.
    std::vector<png_byte> row((width + 7) / 8, 0);
    for (png_uint_32 y = 0; y < height; ++y) png_write_row(png, row.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Closed last, because libpng writes through `out` up to the end of png_write_end.
    std::fclose(out);
    return file;
  }
  Json bulk(const Json& body) { return signed_json("POST", "bulk-process", body.dump()); }
  Json progress() { return signed_json("GET", "progress"); }
  // Gives back the last record read, also when the time runs out; its status is then still
  // "processing", so callers have to check it. Call it only after a bulk request was accepted: an
  // "idle" record would end the wait at once.
  Json wait_end() {
    Json record;
    pelnara::testing::eventually(
        [&] {
          record = progress();
          return record["status"] != "processing";
        },
        15s, 25ms);
    return record;
  }
  // Every file below `folder`, as relative paths.
  std::set<std::string> tree(const fs::path& folder) {
    std::set<std::string> out;
    // The iterator does not follow links to folders, so files behind one are not listed a second
    // time. Folders themselves are left out, and a missing `folder` throws.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) out.insert(fs::relative(entry.path(), folder).string());
    }
    return out;
  }
};

TEST_F(Smoothing, OnePhotoGoesToTheSingleResultInThePrivateFolder) {
  EXPECT_EQ(progress().dump(), R"({"current":0,"total":0,"status":"idle","failed":0,"failures":[]})");
  const fs::path source = photo("back\\slash portrait.jpg", 40, 30);
  // The folder carries the user id, for example "pelnara-1000" for user 1000. The test can work it
  // out because the engine it starts runs as the same user.
  const fs::path single = temp_ / ("pelnara-" + std::to_string(::getuid())) / "Pelnara_Smooth.bmp";
  Json reply = signed_json("POST", "smooth-image", Json{{"file_path", source.string()}}.dump());
  // Json keeps its keys in insertion order, so comparing the dumped text checks the order of the
  // fields as well as their values.
  EXPECT_EQ(reply.dump(), Json({{"status", true}, {"msg", "Successfull"}, {"file_path", single.string()}}).dump());
  cv::Mat result = cv::imread(single.string(), cv::IMREAD_UNCHANGED);
  EXPECT_EQ(result.cols, 40);
  EXPECT_EQ(result.rows, 30);
  // The mask drops special bits such as the sticky bit; what remains must be exactly 0700.
  EXPECT_EQ(fs::status(single.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(Smoothing, APhotoThatCannotBeSmoothedIsAnsweredWithItsReasonAndBlocksNothing) {
  const fs::path single = temp_ / ("pelnara-" + std::to_string(::getuid())) / "Pelnara_Smooth.bmp";
  pelnara::testing::write_text(work_ / "Scan 2024 – fake.jpg", "text, not a photo");
  fs::create_directories(work_ / "folder.jpg");
  // Nobody writes to this pipe, so a plain open for reading would wait for a writer. The time
  // limit in the loop below is there to catch that.
  ASSERT_EQ(::mkfifo((work_ / "x.jpg").c_str(), 0600), 0);
  // Small on disk, but 400 million pixels once decoded, about 1.2 GB with three 8-bit channels.
  flat_png("DSC_0001 huge panorama.png", 20000, 20000);
  struct Case {
    std::string name, msg;
  };
  const Case cases[] = {
      {"Scan 2024 – fake.jpg", "Scan 2024 – fake.jpg cannot be read as a photo"},
      {"missing.jpg", "missing.jpg cannot be read: No such file or directory (os error 2)"},
      {"folder.jpg", "folder.jpg is not a regular file"},
      {"x.jpg", "x.jpg is not a regular file"},
      {"DSC_0001 huge panorama.png", "DSC_0001 huge panorama.png is too large to smooth (20000 \u00d7 20000)"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto failed = signed_call("POST", "smooth-image", Json{{"file_path", (work_ / c.name).string()}}.dump());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
    // A refused photo is still HTTP 200; the failure shows only in the "status" field of the body.
    EXPECT_EQ(failed.status, 200) << c.name << failed.body;
    EXPECT_EQ(failed.body, Json({{"status", false}, {"msg", c.msg}}).dump()) << c.name;
  }
  // Has to come before the good photo below, which does create this file.
  EXPECT_FALSE(fs::exists(single)) << "nothing written for a refused photo";
  // The pipe held no lock: the next photo is smoothed at once.
  const fs::path source = photo("IMG_20240101_120000.png", 36, 24);
  Json reply = signed_json("POST", "smooth-image", Json{{"file_path", source.string()}}.dump());
  EXPECT_EQ(reply["status"], true) << reply.dump();
  // The width of 36 belongs to this photo alone, so the result cannot stem from an earlier one.
  EXPECT_EQ(cv::imread(single.string()).cols, 36);
}

TEST_F(Smoothing, TheBulkRequestChecksInItsOrder) {
  // Neither .webp nor .bmp counts as a photo for the bulk job, so this folder is reported as
  // having no valid images.
  photo("only/a.webp");
  photo("only/b.bmp");
  // The names pass as photos, but together they hold 0 bytes, which leads past the first check and
  // into the second.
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
  // The last two cases pass the folder and size checks and fail on the role alone; even they must
  // not have made the output folder.
  EXPECT_FALSE(fs::exists(work_ / "photos" / "Pelnara Retouch"));
}

// A NUL would cut the path short for the system; a relative photo would be
// looked for below the Engine's own folder. The bulk job keeps answering a
// relative folder as empty.
TEST_F(Smoothing, PathsThatANulCutsShortAndRelativePhotosAre422) {
  // The escapes are the UTF-8 bytes of an accented name. A hex escape runs on over following hex
  // digits, so the character after each one must not be 0-9 or a-f.
  const fs::path source = photo("Hochzeit 2024/IMG_20240501_143022 \xC3\xA9t\xC3\xA9.jpg");
  photo("Hochzeit 2024/b.jpg");
  // The length is needed: built from the literal alone, the string would end at the NUL and be
  // empty.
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
  // If the walk followed this link, b.png and c.jpg would be found twice and the total would be 8,
  // not 6.
  fs::create_directory_symlink(work_ / "day one", work_ / "linked");
  const std::set<std::string> outputs = {"Pelnara Retouch/top.jpg", "Pelnara Retouch/Upper.JPEG",
                                         "Pelnara Retouch/day one/b.png", "Pelnara Retouch/day one/deep/c.jpg",
                                         "Pelnara Retouch/day two/d.PNG"};
  // Taken before the first run, so it holds the seven source files, including the .webp that is
  // skipped and the broken photo.
  std::set<std::string> sources = tree(work_);

  // A stop with no job running is forgotten by the next job.
  EXPECT_EQ(signed_json("GET", "stop-bulk").dump(), R"({"status":"success","message":"Process Stopped by user."})");
  // The second run starts with five photos in the output folder. Entering it would raise the total
  // from 6 to 11, and its outputs would be mirrored one level deeper.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(bulk({{"path", work_.string()}, {"role", "smooth"}}).dump(), R"({"status":"started","total":6})");
    Json record = wait_end();
    // The photo that cannot be read still moves the count on, and is reported.
    EXPECT_EQ(record.dump(),
              Json({{"current", 6},
                    {"total", 6},
                    {"status", "completed"},
                    {"failed", 1},
                    {"failures", Json::array({Json{{"file", (work_ / "day two" / "broken.jpg").string()},
                                                   {"reason", "broken.jpg cannot be read as a photo"}}})}})
                  .dump());
    std::set<std::string> expected = sources;
    expected.insert(outputs.begin(), outputs.end());
    EXPECT_EQ(tree(work_), expected);
  }
  // Each output is the smoothed photo in its own format and size.
  for (const auto& [relative, signature] : std::vector<std::pair<std::string, std::string>>{
           {"Pelnara Retouch/day one/b.png", "\x89PNG"}, {"Pelnara Retouch/Upper.JPEG", "\xff\xd8\xff"}}) {
    // rfind with position 0 can match only at the very start, so this is a prefix test on the
    // file's signature.
    EXPECT_EQ(pelnara::testing::read_text(work_ / relative).rfind(signature, 0), 0u) << relative;
    EXPECT_EQ(cv::imread((work_ / relative).string()).size(), cv::Size(48, 32)) << relative;
  }
}

TEST_F(Smoothing, OnlyTrueOverwritesTheOriginals) {
  const fs::path original = photo("Wedding_0001.jpg");
  const std::string before = pelnara::testing::read_text(original);
  // Overwriting takes the JSON value true or the word "true" in any of the spellings tried; 1, "1"
  // and "yes" do not count.
  const std::pair<Json, bool> cases[] = {
      {true, true}, {"true", true}, {"TRUE", true}, {"True", true},   {false, false}, {"false", false},
      {1, false},   {"yes", false}, {"1", false},   {nullptr, false}, {"", false},    {Json::object(), false},
  };
  for (const auto& [value, overwrites] : cases) {
    // Each case starts from the original bytes and without an output folder; otherwise what the
    // previous case left would decide the two checks below.
    pelnara::testing::write_text(original, before);
    fs::remove_all(work_ / "Pelnara Retouch");
    ASSERT_EQ(bulk({{"path", work_.string()}, {"role", "smooth"}, {"overwrite", value}})["status"], "started");
    ASSERT_EQ(wait_end()["status"], "completed") << value.dump();
    EXPECT_EQ(pelnara::testing::read_text(original) != before, overwrites) << value.dump();
    EXPECT_EQ(fs::exists(work_ / "Pelnara Retouch" / "Wedding_0001.jpg"), !overwrites) << value.dump();
  }
}

TEST_F(Smoothing, APhotoTooLargeIsPrintedCountedAsFailedAndTheJobGoesOn) {
  // In walk order: a top photo, the huge one, then one below it.
  photo("a first.jpg");
  const fs::path huge = flat_png("day/b huge.png", 20000, 20000);
  photo("day/deeper/c last.jpg");
  // The huge photo is part of the total: it is refused only when its turn comes, not when the
  // folder is listed.
  EXPECT_EQ(bulk({{"path", work_.string()}, {"role", "smooth"}})["total"], 3);
  const std::string reason = "b huge.png is too large to smooth (20000 \u00d7 20000)";
  EXPECT_EQ(wait_end().dump(), Json({{"current", 3},
                                     {"total", 3},
                                     {"status", "completed"},
                                     {"failed", 1},
                                     {"failures", Json::array({Json{{"file", huge.string()}, {"reason", reason}}})}})
                                   .dump());
  EXPECT_TRUE(engine_->wait_for_output("Error processing " + huge.string() + ": " + reason + "\n", 5s))
      << engine_->standard_output();
  EXPECT_EQ(tree(work_ / "Pelnara Retouch"), (std::set<std::string>{"a first.jpg", "day/deeper/c last.jpg"}));
}

TEST_F(Smoothing, OverwriteReplacesEachPhotoInItsFormatAndAddsNothing) {
  const fs::path a = photo("a.png"), b = photo("sub/b.jpg");
  const std::string before_a = pelnara::testing::read_text(a), before_b = pelnara::testing::read_text(b);
  // Compared again after the job, so an output folder or a leftover temporary file would show up
  // as an extra entry.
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
  // A file cannot be written over a folder, so exactly this one output fails while its neighbours
  // can still be written.
  fs::create_directories(work_ / "Pelnara Retouch" / "x" / "b.jpg");
  EXPECT_EQ(bulk({{"path", work_.string()}, {"role", "smooth"}})["total"], 3);
  Json record = wait_end();
  EXPECT_EQ(record["current"], 3);
  EXPECT_EQ(record["status"], "completed");
  EXPECT_EQ(record["failed"], 1);
  ASSERT_EQ(record["failures"].size(), 1u) << record.dump();
  EXPECT_EQ(record["failures"][0]["file"], (work_ / "x" / "b.jpg").string());
  // The wording is not fixed here; the printed line only has to give the same reason as the
  // record.
  const std::string reason = record["failures"][0]["reason"];
  EXPECT_TRUE(engine_->wait_for_output("Error processing " + (work_ / "x" / "b.jpg").string() + ": " + reason, 5s))
      << engine_->standard_output();
  // This photo comes after the failed one in the walk, so its output proves that the job went on.
  EXPECT_TRUE(fs::exists(work_ / "Pelnara Retouch" / "x" / "deeper" / "c.jpg"));
  EXPECT_TRUE(fs::is_directory(work_ / "Pelnara Retouch" / "x" / "b.jpg"));
}

TEST_F(Smoothing, AStopEndsTheJobBeforeItsNextPhoto) {
  // Many larger photos keep the job busy long enough for the stop to arrive midway. Numbers from
  // 100 to 129 sort alike as text and as numbers.
  for (int i = 0; i < 30; ++i) photo("photo-" + std::to_string(100 + i) + ".jpg", 640, 480, i);
  EXPECT_EQ(bulk({{"path", work_.string()}, {"role", "smooth"}}).dump(), R"({"status":"started","total":30})");
  EXPECT_EQ(progress()["status"], "processing");
  Json record;
  // At least one photo must be done before the stop, so that there is an output folder to count
  // below.
  pelnara::testing::eventually(
      [&] {
        record = progress();
        return record["current"] >= 1;
      },
      5s, 5ms);
  ASSERT_GE(record["current"], 1);
  signed_json("GET", "stop-bulk");
  record = wait_end();
  EXPECT_EQ(record["status"], "stopped") << record.dump();
  const int current = record["current"];
  EXPECT_LT(current, 30);
  // Count and files must agree: a stop after three photos leaves exactly three outputs, with none
  // half counted.
  EXPECT_EQ(tree(work_ / "Pelnara Retouch").size(), static_cast<std::size_t>(current));
  // Leaves time for a photo still being worked on to show itself; the record must be the same
  // afterwards.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(progress(), record) << "nothing runs after the stop";
}

}  // namespace
