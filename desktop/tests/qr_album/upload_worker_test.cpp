// The QR album upload worker against the stand-in cloud and its object
// storage.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "pelnara/base/file_io.hpp"
#include "pelnara/base/sqlite.hpp"
#include "pelnara/testing/cloud_test.hpp"
#include "pelnara/testing/scoped_env.hpp"
#include "qr_album/create_album.hpp"
#include "qr_album/qr_db.hpp"
#include "qr_album/shrink.hpp"
#include "qr_album/upload_worker.hpp"
#include "upload_fixtures.hpp"

namespace pelnara::testing {
namespace {

namespace sql = base::sqlite;
using nlohmann::json;

// Serves both as the key under which a test scripts the fake's reply and as the path that
// requests() compares, for equality, with the log.
constexpr const char* kPresign = "presigned-urls-universal/album";

// Wires the worker's environment to the fake cloud and to two recording vectors. A test writes
// images, stores an album with create(), uploads it with run(), and then compares the events, the
// fake's log and objects, and the rows left in the database.
class UploadWorkerTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    env.app_data_dir = folder.path() / "com.pelnara.studio";
    // Calls go through the real cloud_request with the fixture's session, so a test that resets
    // the fake has to give this session a new access token before the next run.
    env.cloud = [this](const json& body, std::string_view path, std::string_view method) {
      return cloud::cloud_request(session, body, path, method);
    };
    // The lock keeps the vectors whole if the callbacks come from several threads. The tests read
    // and clear them without it, which is sound only before run() starts or after it has returned.
    env.emit = [this](const json& payload) {
      std::lock_guard lock(mutex);
      events.push_back(payload);
    };
    // The real shrink step is used, so a file that should reach the storage must hold a decodable
    // image.
    env.shrink = qr_album::shrink_for_upload;
    env.out = [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
    // Errors land in the same vector as normal output, which keeps the two in one order.
    env.err = env.out;
    env.put_timeout = std::chrono::seconds(10);
  }

  std::string file(const std::string& name) const { return folder.str(name); }
  // A small photo under `name`, whatever its extension says.
  std::string image(const std::string& name) {
    // The content is a JPEG even under a name such as front.bin, so the tests that use it also
    // show that the bytes and not the extension decide whether a file is accepted.
    write_jpeg(file(name), two_halves(16, 12, {200, 30, 30}, {30, 30, 200}), 90);
    return file(name);
  }

  // Stores the album as the screen would and answers the session id.
  std::string create(const std::string& front, const std::string& back, const std::vector<std::string>& sheets) {
    qr_album::CreateAlbumPayload p;
    p.client_name = "Asha";
    p.function_date = "2025-03-05";
    p.function_type = "3";
    p.music_id = "12";
    p.front_cover = front;
    p.back_cover = back;
    p.inner_sheets = sheets;
    std::string id;
    // The session id arrives through the callback, not in the result; it stays empty if the
    // callback is not called.
    auto saved = qr_album::create_qr_album(env.app_data_dir, p, [&id](const std::string& s) { id = s; });
    // EXPECT and not ASSERT, because a fatal assertion needs a function returning void. The error
    // is read only on failure, since a successful result holds none.
    EXPECT_TRUE(saved) << (saved ? "" : saved.error());
    return id;
  }

  Result<void> run(const std::string& session_id) {
    return qr_album::process_and_upload_album_files_in_batches(env, session_id);
  }

  std::int64_t count(const std::string& query) {
    // Opens its own connection for each query, so it sees what the worker has committed to the
    // file.
    auto db = qr_album::open_qr_db(env.app_data_dir);
    auto stmt = db->prepare(query);
    // The query must yield a row whose first column is an integer. COUNT and MIN without GROUP BY
    // give exactly one row, even when nothing matches; a NULL or text value would make std::get
    // throw.
    EXPECT_TRUE(stmt && *stmt->step());
    return std::get<std::int64_t>(stmt->column(0));
  }

  // Keeps the order of the log, so index 0 is the first request made to that path.
  std::vector<json> requests(const std::string& path) {
    std::vector<json> out;
    for (const auto& entry : fake->log()) {
      if (entry.at("path") == path) out.push_back(entry);
    }
    return out;
  }

  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.at("status").get<std::string>());
    return out;
  }

  TempAppData folder;
  qr_album::WorkerEnvironment env;
  std::mutex mutex;
  std::vector<json> events;
  std::vector<std::string> lines;
};

TEST_F(UploadWorkerTest, AnAlbumOfFiveIsShrunkStoredConfirmedAndRemoved) {
  // Five files cover the ways through the shrink step: a landscape and a portrait that are too
  // large, one exactly 1600 wide, a PNG and a PSD.
  write_jpeg(file("front.jpg"), two_halves(4000, 3000, {200, 30, 30}, {30, 30, 200}), 90);
  write_png(file("back.png"), cv::Mat(300, 200, CV_8UC3, cv::Scalar(10, 120, 240)));
  write_solid_psd(file("s1.psd"), 64, 48, {20, 180, 40});
  write_jpeg(file("s2.jpg"), two_halves(1600, 900, {0, 0, 0}, {255, 255, 255}), 90);
  write_jpeg(file("s3.jpg"), two_halves(3000, 4000, {0, 0, 0}, {255, 255, 255}), 90);
  fake->sticky(kPresign, {{"albumId", 4711}});
  // The order front, back, sheets is the order of the files array checked below: index 0 is the
  // front cover, 1 the back cover, 2 to 4 the sheets.
  const std::string id = create(file("front.jpg"), file("back.png"), {file("s1.psd"), file("s2.jpg"), file("s3.jpg")});

  auto done = run(id);
  ASSERT_TRUE(done) << done.error();

  // One URL request, in the header form, with the session's details.
  auto presigns = requests(kPresign);
  ASSERT_EQ(presigns.size(), 1u);
  EXPECT_EQ(presigns[0].at("transport"), "header");
  json body = presigns[0].at("request");
  // The nonce and the time stamp differ from run to run, so they are taken out before the exact
  // comparison.
  body.erase("nonce");
  body.erase("ts");
  const json files = body.at("files");
  body.erase("files");
  // The comparison is exact, so an additional member would fail it as well. The function type was
  // stored as the text "3" and goes out as a number, while the music id stays text; the album id
  // is null because no reply has named the album yet.
  EXPECT_EQ(body, (json{{"album_id", nullptr},
                        {"client_name", "Asha"},
                        {"function_date", "2025-03-05"},
                        {"function_type", 3},
                        {"is_self_creation", 1},
                        {"music_id", "12"},
                        {"photographer_id", nullptr},
                        {"session_id", id}}));
  ASSERT_EQ(files.size(), 5u);
  // The row id is given by the database, so the expected value borrows it from the request; at()
  // still throws if the member is absent.
  EXPECT_EQ(files[0], (json{{"ContentType", "image/jpeg"},
                            {"Path", file("front.jpg")},
                            {"file_name", "front.jpg"},
                            {"file_type", "front_cover"},
                            {"id", files[0].at("id")}}));
  EXPECT_EQ(files[1].at("file_type"), "back_cover");
  EXPECT_EQ(files[4].at("file_type"), "inner_sheet");
  // Members in ascending byte order on the wire.
  EXPECT_LT(presigns[0].at("plainText").get<std::string>().find("\"ContentType\""),
            presigns[0].at("plainText").get<std::string>().find("\"Path\""));

  struct Stored {
    const char* name;
    int width, height;
  };
  // The objects keep the original file names, even back.png and s1.psd, though their bytes are now
  // JPEG. The sizes are the fitted ones: 3000 x 4000 becomes 1200 x 1600, and the PNG, made with
  // 300 rows and 200 columns, stays 200 x 300.
  for (const Stored& s : {Stored{"front.jpg", 1600, 1200}, Stored{"back.png", 200, 300}, Stored{"s1.psd", 64, 48},
                          Stored{"s2.jpg", 1600, 900}, Stored{"s3.jpg", 1200, 1600}}) {
    const std::string bytes = fake->object(std::string("QrAlbum/4711/") + s.name);
    const auto jpeg = decode_jpeg_bytes(bytes);
    EXPECT_EQ(jpeg.width, s.width) << s.name;
    EXPECT_EQ(jpeg.height, s.height) << s.name;
  }
  for (const auto& object : fake->objects()) EXPECT_EQ(object.at("contentType"), "image/jpeg");

  // One event for each stored file with a rising count, then the closing one: 5 + 1 = 6.
  ASSERT_EQ(events.size(), 6u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(events[i], (json{{"session_id", id}, {"status", "uploading"}, {"total", 5}, {"uploaded", i + 1}}));
  }
  EXPECT_EQ(events[5], (json{{"session_id", id}, {"status", "completed"}, {"total", 5}, {"uploaded", 5}}));

  auto confirms = requests("qr-status");
  ASSERT_EQ(confirms.size(), 1u);
  json confirm = confirms[0].at("request");
  confirm.erase("nonce");
  confirm.erase("ts");
  // The URL reply gave the album id as the number 4711; the confirmation sends it as text.
  EXPECT_EQ(confirm, (json{{"album_id", "4711"}, {"upload_status", true}}));
  EXPECT_EQ(confirms[0].at("transport"), "header");

  // Once the cloud has confirmed the album, both its file rows and its session row are gone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qr_upload_files WHERE session_id = '" + id + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qr_upload_sessions WHERE session_id = '" + id + "'"), 0);

  // The numbered console lines, first to last.
  std::vector<int> numbered;
  for (const auto& line : lines) {
    auto at = line.find("[DEBUG ");
    // The prefix "[DEBUG " is seven characters long, so the character at + 7 is the first one
    // after it. If the line ends there, indexing a std::string at its size yields a null
    // character, which is not a digit. stoi then stops at the first character that is not a digit.
    if (at != std::string::npos && std::isdigit(static_cast<unsigned char>(line[at + 7])))
      numbered.push_back(std::stoi(line.substr(at + 7)));
  }
  // 13 appears five times, once for each file. After them 4 and 5 come round again, and this
  // second pass goes on to 6 instead of 7 because no file is left; 14 to 21 belong to the ending.
  const std::vector<int> expected{1,  2,  3, 4, 5, 7,  9,  10, 11, 12, 13, 13, 13,
                                  13, 13, 4, 5, 6, 14, 15, 16, 17, 18, 19, 20, 21};
  EXPECT_EQ(numbered, expected);
}

TEST_F(UploadWorkerTest, TwoHundredFiftyFilesGoInBatchesOf100And100And50UnderTheAdoptedAlbumId) {
  std::vector<std::string> sheets;
  // 248 sheets and the two covers make 250 files.
  for (int i = 0; i < 248; ++i) {
    sheets.push_back(file("s" + std::to_string(i) + ".bin"));
    image("s" + std::to_string(i) + ".bin");
  }
  image("front.bin");
  image("back.bin");
  fake->sticky(kPresign, {{"albumId", 4711}});
  const std::string id = create(file("front.bin"), file("back.bin"), sheets);

  ASSERT_TRUE(run(id));
  auto presigns = requests(kPresign);
  ASSERT_EQ(presigns.size(), 3u);
  // The first request cannot name the album. The id from its reply is kept and sent, as text, with
  // the two later batches, so all 250 files land in one album.
  const json expected_album[] = {nullptr, "4711", "4711"};
  const std::size_t expected_files[] = {100, 100, 50};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(presigns[i].at("request").at("files").size(), expected_files[i]);
    EXPECT_EQ(presigns[i].at("request").at("album_id"), expected_album[i]);
  }
  EXPECT_EQ(fake->objects().size(), 250u);
  // 250 progress events and the closing one; index 249 is therefore the last progress event, and
  // the count runs on across the batches.
  ASSERT_EQ(events.size(), 251u);
  EXPECT_EQ(events[249].at("uploaded"), 250);
  EXPECT_EQ(events[250].at("status"), "completed");
}

TEST_F(UploadWorkerTest, ARefusedPutStopsWithItsMessageAndKeepsTheRows) {
  for (const char* name : {"front.bin", "back.bin", "s1.bin"}) image(name);
  // Scripts only the PUT of this one file; the URL call and the other PUTs keep their normal
  // replies.
  fake->sticky("storage/back.bin", {{"status", 403}});
  const std::string id = create(file("front.bin"), file("back.bin"), {file("s1.bin")});

  auto done = run(id);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Failed to upload file back.bin to cloud storage.");
  // The front cover is stored and reported, the back cover is refused, and the sheet after it is
  // not tried. That gives one row marked uploaded and two not.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"uploading", "error"}));
  EXPECT_EQ(events.back(), (json{{"message", done.error()}, {"session_id", id}, {"status", "error"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM qr_upload_files WHERE is_uploaded = 1"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qr_upload_files WHERE is_uploaded = 0"), 2);
  // The session row stays along with the file rows, so the state of the upload is not lost.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qr_upload_sessions"), 1);
  EXPECT_TRUE(requests("qr-status").empty());
}

TEST_F(UploadWorkerTest, AFileThatNeverGetsStoredEndsTheWorkerInsteadOfLoopingForEver) {
  struct Case {
    const char* name;
    std::string bytes;
    json behaviour;  // of the URL call
  };
  // Here the reply leaves out the URL for the named file. The first pass stores the two covers,
  // the second asks for the remaining file alone and stores nothing, and a pass without progress
  // must end the worker.
  const Case cases[] = {
      {"no-url.bin", "bytes", {{"withhold", {"no-url.bin"}}}},
  };
  for (const auto& c : cases) {
    fake->reset();
    // The access token is issued again after each reset, and the scripted reply is set after it
    // too, so that neither is left over from the round before.
    session.set_access(fake->issue(42).at("access").get<std::string>());
    events.clear();
    image("front.bin");
    image("back.bin");
    write_bytes(file(c.name), c.bytes);
    fake->sticky(kPresign, c.behaviour);
    const std::string id = create(file("front.bin"), file("back.bin"), {file(c.name)});

    auto done = run(id);
    ASSERT_FALSE(done) << c.name;
    // The message is the bare constant: a file without a URL is not listed by name, unlike one
    // that the shrink step gave up.
    EXPECT_EQ(done.error(), qr_album::kNothingUploaded);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"uploading", "uploading", "error"})) << c.name;
    EXPECT_EQ(events.back().at("message"), "No file of the album could be uploaded");
    // One request for all three files and one for the file left over; a third would mean that the
    // worker goes on looping.
    EXPECT_EQ(requests(kPresign).size(), 2u) << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM qr_upload_files WHERE is_uploaded = 0 AND session_id = '" + id + "'"), 1);
    EXPECT_TRUE(requests("qr-status").empty());
  }
}

// A file the shrink step cannot read is not sent as it is: it is given up,
// the others go on, and the end names it.
TEST_F(UploadWorkerTest, AFileTheShrinkCannotReadIsNotSentAndTheOthersGoOn) {
  image("front.jpg");
  image("back.jpg");
  write_solid_psd(file("Sheet 03 – final.psd"), 64, 48, {20, 180, 40});
  const std::string psd = *base::read_file(file("Sheet 03 – final.psd"));
  // Half of a valid PSD: the header can be read but the composite is incomplete. The name, with
  // its spaces and a dash outside ASCII, must come back unchanged in the list of failed files.
  write_bytes(file("Sheet 03 – final.psd"), psd.substr(0, psd.size() / 2));
  write_bytes(file("notes.txt"), "not an image at all");
  write_bytes(file("empty.jpg"), "");
  image("IMG_20240101_101500.jpg");
  fake->sticky(kPresign, {{"albumId", 4711}});
  const std::string id =
      create(file("front.jpg"), file("back.jpg"),
             {file("Sheet 03 – final.psd"), file("notes.txt"), file("empty.jpg"), file("IMG_20240101_101500.jpg")});

  auto done = run(id);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(statuses(), (std::vector<std::string>{"uploading", "uploading", "uploading", "completed"}));
  // The total still counts all six files, while uploaded counts only the three that were stored.
  // The failed names follow the order of the sheets in the album.
  EXPECT_EQ(events.back(), (json{{"session_id", id},
                                 {"status", "completed"},
                                 {"total", 6},
                                 {"uploaded", 3},
                                 {"failed_files", {"Sheet 03 – final.psd", "notes.txt", "empty.jpg"}}}));
  std::vector<std::string> stored;
  for (const auto& object : fake->objects()) stored.push_back(object.at("key"));
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{"QrAlbum/4711/IMG_20240101_101500.jpg", "QrAlbum/4711/back.jpg",
                                              "QrAlbum/4711/front.jpg"}));
  // A single request shows that files given up are not asked for again in a second pass.
  EXPECT_EQ(requests(kPresign).size(), 1u);
  EXPECT_EQ(requests("qr-status").size(), 1u);
  // The rows of the files given up go too, since the album as a whole was confirmed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM qr_upload_files WHERE session_id = '" + id + "'"), 0);

  // Not one file readable: the album is not confirmed and its rows stay.
  fake->reset();
  session.set_access(fake->issue(42).at("access").get<std::string>());
  events.clear();
  fake->sticky(kPresign, {{"albumId", 4712}});
  // Both covers are unreadable and there are no sheets, so nothing at all can be stored.
  const std::string none = create(file("notes.txt"), file("empty.jpg"), {});
  done = run(none);
  ASSERT_FALSE(done);
  // The same constant as for a missing URL, here followed by the names of the files given up.
  EXPECT_EQ(done.error(), std::string(qr_album::kNothingUploaded) + "; not uploaded: notes.txt, empty.jpg");
  EXPECT_EQ(statuses(), std::vector<std::string>{"error"});
  EXPECT_TRUE(requests("qr-status").empty());
  EXPECT_EQ(fake->storage_stats().at("puts"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qr_upload_files WHERE session_id = '" + none + "'"), 2);
}

TEST_F(UploadWorkerTest, APsdSheetIsSentAsAJpegOfItsCompositeAndAnExifRotatedCoverUpright) {
  // Stored 40 x 20 with the EXIF orientation 6, which asks for a clockwise turn: the left, red
  // half becomes the top of a picture 20 x 40.
  write_jpeg(file("front.jpg"), two_halves(40, 20, {220, 20, 20}, {20, 20, 220}), 95, 6);
  image("back.bin");
  write_solid_psd(file("sheet.psd"), 64, 48, {20, 180, 40});
  fake->sticky(kPresign, {{"albumId", 9}});
  const std::string id = create(file("front.jpg"), file("back.bin"), {file("sheet.psd")});
  ASSERT_TRUE(run(id));

  const auto sheet = decode_jpeg_bytes(fake->object("QrAlbum/9/sheet.psd"));
  ASSERT_EQ(sheet.width, 64);
  ASSERT_EQ(sheet.height, 48);
  // Channel 1 is green, 180 in the source; the tolerance allows for the loss in JPEG.
  EXPECT_NEAR(sheet.at(32, 24, 1), 180, 10);
  const auto front = decode_jpeg_bytes(fake->object("QrAlbum/9/front.jpg"));
  ASSERT_EQ(front.width, 20);
  ASSERT_EQ(front.height, 40);
  EXPECT_GT(front.at(10, 5, 0), 150);   // red on top
  EXPECT_GT(front.at(10, 35, 2), 150);  // blue below
}

TEST_F(UploadWorkerTest, EveryOtherEndTellsThePagesWhy) {
  image("front.bin");
  image("back.bin");

  // The cloud refuses the confirmation: every file stays, marked uploaded.
  fake->sticky("qr-status", {{"status", 401}});
  // No URL reply is scripted yet, so the fake's normal one lets both covers through and only the
  // confirmation fails.
  std::string id = create(file("front.bin"), file("back.bin"), {});
  auto done = run(id);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Upload complete, but failed to confirm status with server.");
  EXPECT_EQ(events.back().at("message"), done.error());
  EXPECT_EQ(count("SELECT COUNT(*) FROM qr_upload_files WHERE is_uploaded = 1 AND session_id = '" + id + "'"), 2);

  // The cloud never names the album.
  events.clear();
  fake->sticky(kPresign, {{"result", {{"urls", json::array()}}}});
  id = create(file("front.bin"), file("back.bin"), {});
  {
    auto db = qr_album::open_qr_db(env.app_data_dir);
    // With each row marked as uploaded beforehand the worker has nothing to send and reaches its
    // end without an album id. The block closes this connection before the worker runs.
    ASSERT_TRUE(sql::run(*db, "UPDATE qr_upload_files SET is_uploaded = 1 WHERE session_id = ?1", {id}));
  }
  done = run(id);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Upload complete, but the server did not name the album.");
  // A lone error event: no file was sent in this run.
  EXPECT_EQ(statuses(), std::vector<std::string>{"error"});

  // The URL call fails: its error text inside the message.
  events.clear();
  fake->sticky(kPresign, {{"status", 401}});
  id = create(file("front.bin"), file("back.bin"), {});
  done = run(id);
  EXPECT_EQ(done.error(), "Failed to connect to server for upload URLs: LOGIN_REQUIRED");
  EXPECT_EQ(events.back().at("message"), done.error());

  // A reply without a URL list.
  events.clear();
  // An album id alone does not make the reply usable; the list of URLs is required.
  fake->sticky(kPresign, {{"result", {{"album_id", 5}}}});
  id = create(file("front.bin"), file("back.bin"), {});
  EXPECT_EQ(run(id).error(), "Received an invalid response structure from server.");
  EXPECT_EQ(statuses(), std::vector<std::string>{"error"});
}

TEST_F(UploadWorkerTest, PutsGoOnlyToHttpsOrToALoopbackHost) {
  image("front.bin");
  image("back.bin");
  // Plain http is refused for a host that is not loopback, and a loopback address does not help a
  // scheme such as ftp.
  for (const char* url :
       {"http://storage.example/QrAlbum/front.bin", "ftp://127.0.0.1/front.bin", "file:///tmp/front.bin"}) {
    events.clear();
    const std::string id = create(file("front.bin"), file("back.bin"), {});
    // The URL in the reply must carry the row id of the front cover. The covers are stored front
    // first, so it is the smallest id of the session; it has to be looked up because each round
    // adds new rows.
    const auto front_id = count("SELECT MIN(id) FROM qr_upload_files WHERE session_id = '" + id + "'");
    fake->sticky(kPresign,
                 {{"result", {{"album_id", 3}, {"urls", {{{"id", front_id}, {"url", url}, {"file", "front.bin"}}}}}}});
    auto done = run(id);
    ASSERT_FALSE(done) << url;
    EXPECT_EQ(done.error(), "Failed to upload file front.bin to cloud storage.") << url;
    EXPECT_EQ(statuses(), std::vector<std::string>{"error"}) << url;
  }
  // No reset happens between the rounds, so this covers all three addresses.
  EXPECT_EQ(fake->storage_stats().at("puts"), 0);
}

TEST_F(UploadWorkerTest, ACountThatFailsIsADatabaseErrorNeverAnEmptyAlbum) {
  image("front.bin");
  image("back.bin");
  const std::string id = create(file("front.bin"), file("back.bin"), {});
  {
    // The album is named already, so a count read as 0 would confirm it and
    // delete its rows; the file table turns into a view whose reading fails.
    auto db = qr_album::open_qr_db(env.app_data_dir);
    ASSERT_TRUE(sql::run(*db, "UPDATE qr_upload_sessions SET album_id = '77' WHERE session_id = ?1", {id}));
    // The view has the name and columns of the table, so the worker's queries still prepare.
    // Reading it evaluates abs() of the smallest 64-bit integer, which has no positive
    // counterpart, and SQLite reports an integer overflow.
    ASSERT_TRUE(
        db->exec("ALTER TABLE qr_upload_files RENAME TO kept_files; "
                 "CREATE VIEW qr_upload_files AS SELECT * FROM kept_files "
                 "WHERE abs(-9223372036854775807 - 1) > 0"));
  }
  auto done = run(id);
  ASSERT_FALSE(done);
  // Only the prefix is pinned, as the rest is the database's own text; rfind with position 0 tests
  // whether the string starts with it.
  EXPECT_EQ(done.error().rfind("Database error: ", 0), 0u) << done.error();
  EXPECT_EQ(statuses(), std::vector<std::string>{"error"});
  EXPECT_TRUE(requests("qr-status").empty());
  // Counted in the renamed table, because reading the view would fail here as well.
  EXPECT_EQ(count("SELECT COUNT(*) FROM kept_files WHERE session_id = '" + id + "'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM qr_upload_sessions WHERE session_id = '" + id + "'"), 1);
}

TEST(UploadFileName, LastComponentOrAStandIn) {
  struct Case {
    const char* path;
    const char* name;
  };
  // Both slash and backslash separate components, whatever the platform. A path ending in a
  // separator leaves an empty name and gets the substitute, as does a name that is not valid
  // UTF-8: 0xFF cannot occur in UTF-8, and the name has to go into the JSON of the URL request.
  const Case cases[] = {{"/a/b/front.jpg", "front.jpg"}, {"C:\\album\\back.png", "back.png"},
                        {"plain.jpg", "plain.jpg"},      {"/a/b/", "unknown_image.jpg"},
                        {"", "unknown_image.jpg"},       {"/a/\xFF\xFE.jpg", "unknown_image.jpg"}};
  for (const auto& c : cases) EXPECT_EQ(qr_album::upload_file_name(c.path), c.name) << c.path;
}

}  // namespace
}  // namespace pelnara::testing
