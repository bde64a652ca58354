/*
 * Runs the photo listing and the thumbnail making on real image files written to temporary
 * folders. get_thumbnails takes the folder, a function that starts tasks and optionally a maker;
 * the tests pass on_new_thread, so photos are handled on several threads at once and a maker may
 * share only atomics with them. Results are judged from the JSON reply, from the WebP files read
 * back and from captured standard output. Tests of a single step call make_thumbnail, which
 * reports a failure on the console, or thumbnail_image, which returns the pixels or an error text.
 */
#include <sys/stat.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "image_fixtures.hpp"
#include "lib/directory.hpp"
#include "lib/thumbnails.hpp"
#include "pelnara/base/file_io.hpp"
#include "pelnara/testing/eventually.hpp"

namespace pelnara::lib {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::read_text;
using testing::read_webp_rgba;
using testing::TempFolder;
using testing::write_jpeg;
using testing::write_png;
using testing::write_text;

// Each photo task on a thread of its own, as the shell's elastic pool does.
void on_new_thread(std::function<void()> task) { std::thread(std::move(task)).detach(); }

// Cuts the paths down to file names, in the order of the reply, because the temporary folder in
// front of them differs from run to run.
std::vector<std::string> names_of(const json& reply, const char* member) {
  std::vector<std::string> out;
  for (const auto& record : reply) out.push_back(std::filesystem::path(record[member].get<std::string>()).filename());
  return out;
}

// Nothing is enlarged, so 200 x 150 stays as it is. The long side of a reduced photo need not come
// out at exactly 220: for 3000 x 2000 the factor 220/3000 makes the height 146.67, which becomes
// 146, and the width expected beside it is 219. A side does not drop to zero either: 5000 x 10
// would be 0.44 high and gives 1 x 1.
TEST(ThumbnailSize, FitsWithinTheSideByTheExactArithmetic) {
  struct Case {
    int width, height;
    PixelSize expected;
  } cases[] = {
      {4000, 3000, {220, 165}}, {3000, 4000, {165, 220}}, {3000, 2000, {219, 146}}, {5000, 10, {1, 1}},
      {10, 5000, {1, 1}},       {200, 150, {200, 150}},   {220, 220, {220, 220}},   {1, 1, {1, 1}},
      {6000, 4000, {219, 146}}, {300, 200, {219, 146}},
  };
  for (const auto& c : cases) EXPECT_EQ(thumbnail_size(c.width, c.height), c.expected) << c.width << " x " << c.height;
}

TEST(Thumbnails, ListsPhotosByExtensionInNaturalOrderAndMakesTheirThumbnails) {
  TempFolder dir;
  // cv::Mat takes rows before columns, so this photo is 40 wide and 30 high. That is below the
  // limit of 220, so its thumbnail keeps the size, which is checked below as cv::Size(40, 30),
  // width first.
  const cv::Mat small(30, 40, CV_8UC3, cv::Scalar(200, 100, 50));
  write_jpeg(dir.str("IMG_10.JPG"), small);
  write_jpeg(dir.str("img_2.jpg"), small);
  write_png(dir.str("Img_1.png"), small);
  write_jpeg(dir.str("a.jpg"), small);
  write_png(dir.str("a.png"), small);
  write_text(dir.str("c.WebP"), *encode_lossless_webp(small));
  write_png(dir.str("disguised.jpg"), small);  // a PNG under a JPEG name
  write_text(dir.str("notes.txt"), "x");
  write_text(dir.str("raw.CR2"), "x");
  // Without a dot the whole name is a stem, so this file has no photo extension and must stay out
  // of the list.
  write_text(dir.str("jpg"), "x");
  // A folder is left out even when its name ends like a photo's, while the symbolic link on the
  // next line counts because it leads to a regular file.
  std::filesystem::create_directories(dir.path() / "sub.jpg");
  std::filesystem::create_symlink(dir.path() / "a.jpg", dir.path() / "link.jpeg");

  auto reply = get_thumbnails(dir.str(), on_new_thread);
  ASSERT_TRUE(reply) << reply.error();
  // The order ignores case and compares digits as numbers: Img_1, img_2, IMG_10. Sorted by bytes,
  // the names starting with a capital would come first and IMG_10 would stand before img_2.
  EXPECT_EQ(names_of(*reply, "original"),
            (std::vector<std::string>{"a.jpg", "a.png", "c.WebP", "disguised.jpg", "Img_1.png", "img_2.jpg",
                                      "IMG_10.JPG", "link.jpeg"}));
  for (const auto& record : *reply) {
    const std::string original = record["original"], thumb = record["thumb"];
    // The suffix is added to the whole name instead of replacing the extension. Otherwise a.jpg
    // and a.png would both claim a.webp.
    EXPECT_EQ(thumb, dir.str(".thumbs/" + std::filesystem::path(original).filename().string() + ".webp"));
    EXPECT_EQ(original, dir.str(std::filesystem::path(original).filename()));
    const bool disguised = original.ends_with("disguised.jpg");
    // A photo that could not be decoded keeps its record and its thumbnail path; only the file at
    // that path is missing.
    EXPECT_EQ(std::filesystem::exists(thumb), !disguised) << original;
    if (!disguised) EXPECT_EQ(read_webp_rgba(thumb).size(), cv::Size(40, 30)) << original;
  }
  // The disguised PNG is tried again at every listing and still gets none.
  auto again = get_thumbnails(dir.str(), on_new_thread);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *reply);
  EXPECT_FALSE(std::filesystem::exists(dir.str(".thumbs/disguised.jpg.webp")));
}

// Names as cameras, phones and people give them. Past 15 bytes a name no
// longer fits a std::string's inline buffer, so a view into a temporary
// copy of it points into freed memory.
TEST(Thumbnails, CameraAndPhoneNamesAllGetTheirThumbnails) {
  TempFolder dir;
  const char* const names[] = {
      "DSC01234.JPG",
      "P1010001.JPG",
      "IMG_20240101.jpg",
      "Wedding_0001.jpg",
      "IMG_1234 copy.jpg",
      "_MG_4821-Edit.jpg",
      "DSCF0042 (2).JPEG",
      "20240101_123456(1).jpeg",
      "IMG-20240610-WA0007.jpg",
      "PXL_20240315_142233456.MP.jpg",
      "Hochzeit Müller – Kirche 017.JPG",
      "Фото 0042.jpeg",
      "婚礼 照片 003.jpg",
      "Screenshot 2024-03-15 at 14.22.33.png",
      "Brautpaar Ätna 2023 (2).PNG",
      "Pool party.final.v2.webp",
      "2024-06-15 Hochzeit Anna & Jörg 143.jpg",
  };
  std::vector<std::string> expected;
  // Each name is copied into a std::string, so its size counts bytes and not characters. The two
  // bounds keep the photo widths below between 308 and 340.
  for (const std::string name : names) {
    ASSERT_GE(name.size(), 8u);
    ASSERT_LE(name.size(), 40u);
    // The width carries the length of the name, which ties a thumbnail to its photo: a name of 16
    // bytes gives 316 x 200, and the last loop works the expected size out again from the name in
    // the reply.
    const cv::Mat photo =
        testing::photo_like(300 + static_cast<int>(name.size()), 200, static_cast<unsigned>(name.size()));
    if (name.ends_with(".png") || name.ends_with(".PNG")) write_png(dir.str(name), photo);
    else if (name.ends_with(".webp")) write_text(dir.str(name), *encode_lossless_webp(photo));
    else write_jpeg(dir.str(name), photo);
    expected.push_back(name);
  }
  ::testing::internal::CaptureStdout();
  auto reply = get_thumbnails(dir.str(), on_new_thread);
  const std::string console = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(reply) << reply.error();
  // A failed photo still has its record, so the list alone would not show it. The empty console
  // tells that no maker reported a failure.
  EXPECT_EQ(console, "");
  std::vector<std::string> listed = names_of(*reply, "original");
  // Both lists are sorted by bytes, since only the set of names matters here and not the order of
  // the listing.
  std::sort(listed.begin(), listed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  for (const auto& record : *reply) {
    const std::string original = record["original"], thumb = record["thumb"];
    const int width = 300 + static_cast<int>(std::filesystem::path(original).filename().string().size());
    const PixelSize fit = thumbnail_size(width, 200);
    EXPECT_EQ(read_webp_rgba(thumb).size(), cv::Size(fit.width, fit.height)) << original;
  }
}

// A view into a name is never taken of a temporary copy of it.
template <typename T>
concept extension_of = requires(T&& name) {
  file_extension(std::forward<T>(name));
};
template <typename T>
concept name_of = requires(T&& path) {
  file_name(std::forward<T>(path));
};
static_assert(extension_of<const std::string&> && extension_of<std::string_view> && extension_of<const char*>);
// These must not compile as calls: the returned view would outlive the temporary string it points
// into. A const temporary is listed too, because an overload that takes only std::string&& would
// not catch it.
static_assert(!extension_of<std::string> && !extension_of<const std::string>);
static_assert(name_of<std::string&> && name_of<std::string_view> && !name_of<std::string>);

// The two cases fail at different ends: the first photo holds PNG data under a JPEG name and
// cannot be read, the second is readable but its thumbnail's folder does not exist.
TEST(Thumbnails, APhotoWithoutThumbnailWritesOneConsoleLineWithItsReason) {
  TempFolder dir;
  write_png(dir.str("Hochzeit Müller 017.jpg"), cv::Mat(30, 40, CV_8UC3, cv::Scalar(1, 2, 3)));
  write_jpeg(dir.str("IMG_20240101.jpg"), cv::Mat(30, 40, CV_8UC3, cv::Scalar(1, 2, 3)));
  struct Case {
    std::string photo, thumbnail, reason;
  } cases[] = {
      {dir.str("Hochzeit Müller 017.jpg"), dir.str("a.webp"), "Not a JPEG file"},
      {dir.str("IMG_20240101.jpg"), dir.str("missing/IMG_20240101.jpg.webp"), "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    make_thumbnail(c.photo, c.thumbnail);
    const std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(std::filesystem::exists(c.thumbnail)) << c.photo;
    // The line gives the photo's full path, then the reason. The line breaks are counted as well,
    // so a reason that spread over two lines would fail.
    EXPECT_TRUE(console.starts_with("Thumbnail not made for " + c.photo + ": ")) << console;
    EXPECT_NE(console.find(c.reason), std::string::npos) << console;
    EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1) << console;
    EXPECT_TRUE(console.ends_with("\n")) << console;
  }
  // A thumbnail another maker has just written is not a failure.
  write_text(dir.str("made.webp"), "");
  ::testing::internal::CaptureStdout();
  make_thumbnail(dir.str("IMG_20240101.jpg"), dir.str("made.webp"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// Whatever bears the name .thumbs without being a folder must be left as it is, and the listing
// must still succeed. The maker passed in only counts its calls, so a single attempt at a
// thumbnail would show.
TEST(Thumbnails, SomethingElseNamedThumbsListsThePhotosWithoutThumbnails) {
  for (const char* kind : {"file", "dangling link", "fifo"}) {
    SCOPED_TRACE(kind);
    TempFolder dir;
    write_jpeg(dir.str("IMG_20240101.jpg"), cv::Mat(30, 40, CV_8UC3, cv::Scalar(1, 2, 3)));
    write_png(dir.str("Wedding_0001.png"), cv::Mat(30, 40, CV_8UC3, cv::Scalar(1, 2, 3)));
    const std::string thumbs = dir.str(".thumbs");
    if (std::string_view(kind) == "file") write_text(thumbs, "the user's own notes");
    else if (std::string_view(kind) == "fifo") ASSERT_EQ(::mkfifo(thumbs.c_str(), 0600), 0);
    else std::filesystem::create_symlink(dir.path() / "gone", thumbs);
    std::atomic<int> made{0};
    ::testing::internal::CaptureStdout();
    auto reply = get_thumbnails(dir.str(), on_new_thread, [&](const std::string&, const std::string&) { ++made; });
    const std::string console = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(names_of(*reply, "original"), (std::vector<std::string>{"IMG_20240101.jpg", "Wedding_0001.png"}));
    // The records name the paths the thumbnails would have, though no such files can exist here.
    EXPECT_EQ(names_of(*reply, "thumb"), (std::vector<std::string>{"IMG_20240101.jpg.webp", "Wedding_0001.png.webp"}));
    EXPECT_EQ(made, 0);
    // One line speaks for the whole folder, although it holds two photos.
    EXPECT_EQ(console, "Thumbnails not made in " + dir.str() + ": " + thumbs + " is not a folder\n");
    // Only the plain file is read back. Opening a fifo for reading waits for a writer, and the
    // test would hang there.
    if (std::string_view(kind) == "file") {
      EXPECT_EQ(read_text(thumbs), "the user's own notes");
    }
    // Creating something through the dangling link would make its target appear.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "gone"));
  }
}

TEST(Thumbnails, FolderPathsAreJoinedAsGiven) {
  TempFolder dir;
  write_png(dir.str("a.png"), cv::Mat(2, 2, CV_8UC3, cv::Scalar(1, 2, 3)));
  // The slash at the end must not turn into a double slash in the reply. The comparison with the
  // whole JSON text also rules out further members in a record.
  auto reply = get_thumbnails(dir.str() + "/", on_new_thread);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, json::parse(R"([{"original":")" + dir.str("a.png") + R"(","thumb":")" +
                                dir.str(".thumbs/a.png.webp") + R"("}])"));
  // A folder that does not exist is no error: it is created with its parents and its .thumbs, and
  // the list is empty. A plain file in the folder's place, as tried further down, cannot be turned
  // into one and gives the system's error.
  auto missing = get_thumbnails(dir.str("new/deeper"), on_new_thread);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, json::array());
  EXPECT_TRUE(std::filesystem::is_directory(dir.str("new/deeper/.thumbs")));
  write_text(dir.str("file"), "x");
  auto blocked = get_thumbnails(dir.str("file"), on_new_thread);
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("os error"), std::string::npos) << blocked.error();
}

// Each photo has a single colour, so scaling cannot change it and sampled pixels are enough. The
// factor is 255/65535: 40000 gives 155.6 and so 156, 32768 gives 127.5 and so 128. Alpha is scaled
// like a colour, and photos without alpha come out opaque at 255.
TEST(Thumbnails, SixteenBitAndAlphaPhotosGiveEightBitThumbnails) {
  TempFolder dir;
  struct Case {
    const char* name;
    cv::Mat image;
    cv::Vec4b expected;  // RGBA of every thumbnail pixel
  } cases[] = {
      // 16-bit samples are scaled to 8 bits (1000 gives 4; cutting would give 3).
      {"rgb16.png", cv::Mat(200, 300, CV_16UC3, cv::Scalar(40000, 1000, 65535)), {156, 4, 255, 255}},
      {"rgba16.png", cv::Mat(10, 10, CV_16UC4, cv::Scalar(0, 65535, 32768, 1000)), {0, 255, 128, 4}},
      {"grey16.png", cv::Mat(10, 10, CV_16UC1, cv::Scalar(1000)), {4, 4, 4, 255}},
      {"greyalpha.png", cv::Mat(10, 10, CV_8UC2, cv::Scalar(77, 128)), {77, 77, 77, 128}},
      {"grey.jpg", cv::Mat(300, 400, CV_8UC1, cv::Scalar(90)), {90, 90, 90, 255}},
  };
  for (const auto& c : cases) {
    const std::string name = c.name;
    if (name.ends_with(".png")) write_png(dir.str(name), c.image);
    else write_jpeg(dir.str(name), c.image, 100);
    make_thumbnail(dir.str(name), dir.str(name + ".webp"));
    cv::Mat thumb = read_webp_rgba(dir.str(name + ".webp"));
    ASSERT_FALSE(thumb.empty()) << name;
    const PixelSize fit = thumbnail_size(c.image.cols, c.image.rows);
    EXPECT_EQ(thumb.size(), cv::Size(fit.width, fit.height)) << name;
    // Every seventh pixel in both directions is compared. PNG sources must match exactly; JPEG
    // coding may shift a level by one.
    for (int y = 0; y < thumb.rows; y += 7)
      for (int x = 0; x < thumb.cols; x += 7)
        for (int ch = 0; ch < 4; ++ch)
          ASSERT_NEAR(thumb.at<cv::Vec4b>(y, x)[ch], c.expected[ch], name.ends_with(".jpg") ? 1 : 0)
              << name << " at " << x << "," << y << " channel " << ch;
  }
}

// out(x, y) = in(source(x, y)) on an in-image of w x h.
struct Orientation {
  std::uint16_t tag;
  // True for the orientations that exchange width and height, 5 to 8.
  bool swapped;
  // Works backwards from the upright result to the stored image, so every output pixel has exactly
  // one source. The lambdas below capture nothing, which lets them convert to this plain function
  // pointer.
  cv::Point (*source)(int x, int y, int w, int h);
};
// Take tag 6 on an image 5 wide and 3 high. The result is 3 wide and 5 high; its pixel (0, 0)
// comes from (0, 2), the bottom left, and its pixel (2, 0) from (0, 0), the top left. That is a
// quarter turn clockwise.
const Orientation kOrientations[] = {
    {1, false, [](int x, int y, int, int) { return cv::Point(x, y); }},
    {2, false, [](int x, int y, int w, int) { return cv::Point(w - 1 - x, y); }},
    {3, false, [](int x, int y, int w, int h) { return cv::Point(w - 1 - x, h - 1 - y); }},
    {4, false, [](int x, int y, int, int h) { return cv::Point(x, h - 1 - y); }},
    {5, true, [](int x, int y, int, int) { return cv::Point(y, x); }},
    {6, true, [](int x, int y, int, int h) { return cv::Point(y, h - 1 - x); }},
    {7, true, [](int x, int y, int w, int h) { return cv::Point(w - 1 - y, h - 1 - x); }},
    {8, true, [](int x, int y, int w, int) { return cv::Point(w - 1 - y, x); }},
};

TEST(Thumbnails, EveryExifOrientationIsTurnedUpright) {
  TempFolder dir;
  const int w = 5, h = 3;
  cv::Mat image(h, w, CV_8UC3);
  // No two pixels share a colour: red counts the columns in steps of 10 and green the rows in
  // steps of 50. The image is too small to be scaled, so a pixel in the wrong place shows as a
  // plain inequality.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image.at<cv::Vec3b>(y, x) = cv::Vec3b(std::uint8_t(10 * x), std::uint8_t(50 * y), 7);
  for (const auto& o : kOrientations) {
    const std::string path = dir.str("o" + std::to_string(o.tag) + ".png");
    write_png(path, image, o.tag);
    make_thumbnail(path, path + ".webp");
    cv::Mat thumb = read_webp_rgba(path + ".webp");
    ASSERT_EQ(thumb.size(), o.swapped ? cv::Size(h, w) : cv::Size(w, h)) << "orientation " << o.tag;
    for (int y = 0; y < thumb.rows; ++y)
      for (int x = 0; x < thumb.cols; ++x) {
        const cv::Vec3b expected = image.at<cv::Vec3b>(o.source(x, y, w, h));
        const cv::Vec4b got = thumb.at<cv::Vec4b>(y, x);
        ASSERT_EQ(cv::Vec3b(got[0], got[1], got[2]), expected) << "orientation " << o.tag << " at " << x << "," << y;
      }
  }
  // Values outside 2..8 leave the photo as decoded.
  write_png(dir.str("o9.png"), image, 9);
  make_thumbnail(dir.str("o9.png"), dir.str("o9.webp"));
  EXPECT_EQ(read_webp_rgba(dir.str("o9.webp")).size(), cv::Size(w, h));
}

// Both files hold the same 4000 x 3000 pixels, and tag 6 makes one of them a 3000 x 4000 photo. It
// must be fitted as that, to 165 x 220.
TEST(Thumbnails, ARotatedLargeJpegIsFittedUpright) {
  TempFolder dir;
  const cv::Mat photo = testing::photo_like(4000, 3000);
  write_jpeg(dir.str("plain.jpg"), photo);
  write_jpeg(dir.str("turned.jpg"), photo, 90, 6);
  make_thumbnail(dir.str("plain.jpg"), dir.str("plain.webp"));
  make_thumbnail(dir.str("turned.jpg"), dir.str("turned.webp"));
  cv::Mat plain = read_webp_rgba(dir.str("plain.webp")), turned = read_webp_rgba(dir.str("turned.webp"));
  EXPECT_EQ(plain.size(), cv::Size(220, 165));
  ASSERT_EQ(turned.size(), cv::Size(165, 220));
  cv::Mat rotated;
  // The same quarter turn as tag 6, applied after scaling instead of by the code under test.
  // NORM_INF is the greatest difference in any channel of any pixel, so no single value may be off
  // by more than 2.
  cv::rotate(plain, rotated, cv::ROTATE_90_CLOCKWISE);
  EXPECT_LE(cv::norm(rotated, turned, cv::NORM_INF), 2.0);
}

TEST(Thumbnails, ReducedScaleJpegDecodingStaysWithinTwoLevelsOfTheFullDecode) {
  TempFolder dir;
  // Sizes where each scale from 1/8 to full is chosen, thin ones included.
  for (auto [w, h] :
       {std::pair{6000, 4000}, {2200, 1650}, {1900, 1425}, {1000, 700}, {600, 450}, {2000, 333}, {4000, 700}}) {
    const std::string path = dir.str(std::to_string(w) + "x" + std::to_string(h) + ".jpg");
    write_jpeg(path, testing::photo_like(w, h, static_cast<unsigned>(w)), 92);
    // The same file is decoded both ways. For 6000 x 4000, a scale of 1/8 leaves 750 x 500 pixels,
    // still more than three times the 219 x 146 of the thumbnail.
    auto reduced = thumbnail_image(path, JpegDecoding::reduced_scale);
    auto full = thumbnail_image(path, JpegDecoding::full_size);
    ASSERT_TRUE(reduced && full) << path;
    // The sizes must agree before the comparison, because cv::norm throws on images of different
    // sizes.
    ASSERT_EQ(reduced->size(), full->size()) << path;
    EXPECT_LE(cv::norm(*reduced, *full, cv::NORM_INF), 2.0) << path;
  }
}

TEST(Thumbnails, HeadersClaimingHugeImagesAreRefusedBeforeDecoding) {
  TempFolder dir;
  // A small JPEG whose frame header claims 60000 x 60000.
  write_jpeg(dir.str("bomb.jpg"), cv::Mat(8, 8, CV_8UC3, cv::Scalar(1, 2, 3)));
  const std::string jpeg = read_text(dir.str("bomb.jpg"));
  // FF C0 starts a baseline frame header. After the two marker bytes come two bytes of length and
  // one of sample precision, so height and width begin at offset 5, two big-endian bytes each: EA
  // 60 is 60000.
  const auto sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  testing::patch_file(dir.str("bomb.jpg"), sof + 5, {0xEA, 0x60, 0xEA, 0x60});
  testing::write_png_claiming(dir.str("bomb.png"), 60000, 60000);
  // Just over 512 MiB as RGB (3 bytes a pixel).
  testing::write_png_claiming(dir.str("edge.png"), 16384, 10923);
  // The limit of 512 MiB is 536870912 bytes. edge.png claims 16384 x 10923 x 3 = 536887296, which
  // is 16384 bytes too many; with 10922 rows it is 536838144 and passes.
  for (const char* name : {"bomb.jpg", "bomb.png", "edge.png"}) {
    auto image = thumbnail_image(dir.str(name));
    ASSERT_FALSE(image) << name;
    EXPECT_NE(image.error().find("exceeds the decoding limit"), std::string::npos) << name << ": " << image.error();
    make_thumbnail(dir.str(name), dir.str(std::string(name) + ".webp"));
    EXPECT_FALSE(std::filesystem::exists(dir.str(std::string(name) + ".webp")));
  }
  // One row less fits the limit and fails later, on the missing data.
  testing::write_png_claiming(dir.str("fits.png"), 16384, 10922);
  auto fits = thumbnail_image(dir.str("fits.png"));
  ASSERT_FALSE(fits);
  EXPECT_EQ(fits.error().find("exceeds the decoding limit"), std::string::npos) << fits.error();
}

TEST(Thumbnails, AnExistingThumbnailIsNeverReplaced) {
  TempFolder dir;
  write_png(dir.str("b.png"), cv::Mat(4, 4, CV_8UC3, cv::Scalar(9, 9, 9)));
  // An empty file is no valid thumbnail, yet it must stay. Being empty, it would show the
  // slightest write.
  write_text(dir.str(".thumbs/b.png.webp"), "");
  auto reply = get_thumbnails(dir.str(), on_new_thread);
  ASSERT_TRUE(reply);
  EXPECT_EQ(names_of(*reply, "thumb"), std::vector<std::string>{"b.png.webp"});
  EXPECT_EQ(read_text(dir.str(".thumbs/b.png.webp")), "");
  // Not by a maker that finds the file missing and meets it on renaming.
  make_thumbnail(dir.str("b.png"), dir.str(".thumbs/b.png.webp"));
  EXPECT_EQ(read_text(dir.str(".thumbs/b.png.webp")), "");
  auto entries = std::distance(std::filesystem::directory_iterator(dir.str(".thumbs")), {});
  EXPECT_EQ(entries, 1) << "a temporary was left behind";
}

TEST(Thumbnails, TwoMakersAtOnceLeaveOneWholeThumbnail) {
  TempFolder dir;
  write_jpeg(dir.str("p.jpg"), testing::photo_like(1200, 800));
  for (int round = 0; round < 5; ++round) {
    const std::string thumb = dir.str("t" + std::to_string(round) + ".webp");
    std::vector<std::thread> makers;
    // All four threads aim at the same path. They capture thumb by reference, so they must be
    // joined before the round ends.
    for (int i = 0; i < 4; ++i) makers.emplace_back([&] { make_thumbnail(dir.str("p.jpg"), thumb); });
    for (auto& m : makers) m.join();
    EXPECT_EQ(read_webp_rgba(thumb).size(), cv::Size(219, 146));
  }
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.insert(e.path().filename());
  // One photo and the thumbnails of five rounds make six entries.
  EXPECT_EQ(left.size(), 6u) << "temporaries were left behind";
}

TEST(Thumbnails, AtMostTwelvePhotosAreInFlightAndTheReplyKeepsItsOrder) {
  TempFolder dir;
  std::vector<std::string> expected;
  for (int i = 1; i <= 40; ++i) {
    const std::string name = "p" + std::to_string(i) + ".jpg";
    // Empty files are enough, since the maker below replaces the real decoding. The names p1 to
    // p40 are expected in counting order, which natural sorting gives and byte order would not:
    // there p10 comes before p2.
    write_text(dir.str(name), "");
    expected.push_back(name);
  }
  std::atomic<int> running{0}, most{0}, made{0};
  auto maker = [&](const std::string& photo, const std::string&) {
    const int now = ++running;
    // Raises the recorded peak to now. When another thread changes most in between, the exchange
    // fails and loads the new value into seen, and the loop ends once that value is no longer
    // smaller.
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    // The first photos wait for the whole allowance to be in flight, so that
    // a loaded machine still shows it used to the full and no further.
    eventually([&] { return made != 0 || running >= static_cast<int>(kThumbnailsInFlight); }, std::chrono::seconds(5),
               std::chrono::milliseconds(1));
    // Later photos finish first.
    const int index = std::stoi(std::filesystem::path(photo).stem().string().substr(1));
    // The remainder by 23 keeps the pauses between 1 and 23 ms. p1 waits 80 % 23 + 1 = 12 ms, p2
    // 10 ms and p3 8 ms, so tasks end in another order than they began.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * (41 - index) % 23 + 1));
    ++made;
    // Counted down before the maker returns, so a photo started in its place does not find the
    // finished one still counted.
    --running;
  };
  auto reply = get_thumbnails(dir.str(), on_new_thread, maker);
  ASSERT_TRUE(reply);
  EXPECT_EQ(names_of(*reply, "original"), expected);
  EXPECT_EQ(made, 40);
  // Equality checks both sides: a greater peak would break the limit, a smaller one would leave
  // part of it unused.
  EXPECT_EQ(most, static_cast<int>(kThumbnailsInFlight));
}

TEST(Thumbnails, AFaultingTaskLeavesOutOnlyItsOwnRecord) {
  TempFolder dir;
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) write_text(dir.str(name), "");
  auto maker = [](const std::string& photo, const std::string&) {
    // An exception that escaped a detached thread would end the whole process, so it must be
    // caught around the maker. The record of b.jpg is then missing altogether, unlike that of a
    // photo whose failure make_thumbnail reports itself.
    if (photo.ends_with("b.jpg")) throw std::runtime_error("unexpected");
  };
  auto reply = get_thumbnails(dir.str(), on_new_thread, maker);
  ASSERT_TRUE(reply);
  EXPECT_EQ(names_of(*reply, "original"), (std::vector<std::string>{"a.jpg", "c.jpg"}));
}

}  // namespace
}  // namespace pelnara::lib
