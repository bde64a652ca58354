/*
 * Runs the folder, file size and final-save functions against real files in temporary folders and
 * checks both the answers and what is left on disk. Successful answers are read as JSON values;
 * failures are read from error(), a number for list_folder and a text for the others checked here.
 * The image tests share one path: a helper encodes pixels to a file, reads the bytes back and
 * removes the file, and the test hands those bytes to save_final_image as Base64. The target is
 * then compared byte by byte, decoded again, or read with ImageMagick where that is installed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/decode.h>

#include <algorithm>
#include <cstdio>
#include <span>

#include "lib/directory.hpp"
#include "lib/folders.hpp"
#include "pelnara/base/base64.hpp"
#include "pelnara/base/exif.hpp"
#include "pelnara/base/file_io.hpp"
#include "pelnara/base/image_encoders.hpp"
#include "pelnara/testing/camera_exif.hpp"
#include "pelnara/testing/files.hpp"
#include "pelnara/testing/temp_folder.hpp"

namespace pelnara::lib {
namespace {

using nlohmann::json;
using testing::read_text;
using testing::TempFolder;
using testing::write_text;
namespace fs = std::filesystem;

TEST(ChildPath, AddsASeparatorOnlyWhenNeeded) {
  EXPECT_EQ(child_path("/photos", "Day1"), "/photos/Day1");
  EXPECT_EQ(child_path("/photos/", "Day1"), "/photos/Day1");
  EXPECT_EQ(child_path("C:\\photos\\", "Day1"), "C:\\photos\\Day1");
  EXPECT_EQ(child_path("", "Day1"), "Day1");
}

TEST(PhotoNames, ExtensionRules) {
  // Only the text after the last dot counts, in any case, and something must stand before that
  // dot. "..png" passes because a single dot is left as its stem.
  for (auto name : {"a.jpg", "A.JPG", "b.Png", "c.jpeg", "x.tar.JpEg", "..png"})
    EXPECT_TRUE(is_photo_name(name)) << name;
  // ".png" has nothing before its dot and "png" has no dot at all. The \xff case puts a byte that
  // is not UTF-8 into the extension, which must give a plain no.
  for (auto name : {"c.webp", "d.jpe", ".png", "png", "e.", "f.jpg.txt", "g.jp\xffg"})
    EXPECT_FALSE(is_photo_name(name)) << name;
}

TEST(ListFolder, SortsCaseInsensitivelyWithByteOrderBreakingTies) {
  TempFolder tmp;
  // "b" and "B" have to be two files here, so this test needs a file system that tells case apart.
  for (auto name : {"b", "B", "a10", "A2", "a1", "Ärger", "z"}) write_text(tmp.path() / name, "");
  auto names = list_folder(tmp.str());
  ASSERT_TRUE(names);
  // Digits compare as characters, so "a10" comes before "A2". "B" and "b" are equal without case
  // and fall back to bytes, 0x42 before 0x62.
  EXPECT_EQ(*names, (std::vector<std::string>{"a1", "a10", "A2", "B", "b", "z", "Ärger"}));
  EXPECT_EQ(list_folder(tmp.str("missing")).error(), ENOENT);
}

class SubFolders : public ::testing::Test {
 protected:
  TempFolder tmp;
  // Built from tmp, so tmp must stay declared above it: members are initialised in the order of
  // their declaration.
  std::string root = tmp.str("Photos");
  void SetUp() override {
    fs::create_directories(tmp.path() / "Photos/day2");
    fs::create_directories(tmp.path() / "Photos/Day1/Edited");
    fs::create_directories(tmp.path() / "Photos/.thumbs");
    write_text(tmp.path() / "Photos/file.jpg", "x");
  }
};

TEST_F(SubFolders, ListsNamesOrFullPathsDepthFirst) {
  EXPECT_EQ(*get_sub_folders(root, false), json({".thumbs", "Day1", "day2"}));
  // Each folder comes directly before its own sub folders, so Day1/Edited stands between Day1 and
  // day2. The flat listing above gives bare names, this one full paths.
  EXPECT_EQ(*get_sub_folders(root, true),
            json({root + "/.thumbs", root + "/Day1", root + "/Day1/Edited", root + "/day2"}));
  EXPECT_EQ(get_sub_folders(root + "/", true)->at(1), root + "/Day1");
}

// Neither case is an error here, unlike get_folder_images, which answers ENOENT for a missing
// folder.
TEST_F(SubFolders, MissingPathsAndFilesGiveEmptyLists) {
  for (bool recursive : {false, true}) {
    EXPECT_EQ(*get_sub_folders(tmp.str("nothing"), recursive), json::array());
    EXPECT_EQ(*get_sub_folders(root + "/file.jpg", recursive), json::array());
  }
}

TEST_F(SubFolders, FollowsLinksButStopsAtCycles) {
  fs::create_directory_symlink(tmp.path() / "Photos/day2", tmp.path() / "Photos/Day1/ToDay2");
  // Up leads back to Photos, which is already being walked. It is listed once as a folder but not
  // entered, otherwise the walk would never end. The empty day2 shows up twice, under its own path
  // and through ToDay2.
  fs::create_directory_symlink(tmp.path() / "Photos", tmp.path() / "Photos/Day1/Edited/Up");
  EXPECT_EQ(*get_sub_folders(tmp.str("Photos/Day1"), false), json({"Edited", "ToDay2"}));
  EXPECT_EQ(*get_sub_folders(root, true), json({root + "/.thumbs", root + "/Day1", root + "/Day1/Edited",
                                                root + "/Day1/Edited/Up", root + "/Day1/ToDay2", root + "/day2"}));
}

TEST(FolderImages, ListsPhotoFilesOnly) {
  TempFolder tmp;
  for (auto name : {"a.JPG", "b.jpeg", "c.webp", ".png", "e.png"}) write_text(tmp.path() / name, "x");
  // A folder with a photo's name must not be listed. Links are judged by their target: link.png
  // leads to a file and counts, dangling.jpg leads nowhere and is left out without failing the
  // whole listing.
  fs::create_directory(tmp.path() / "d.png");
  fs::create_symlink(tmp.path() / "e.png", tmp.path() / "link.png");
  fs::create_symlink(tmp.path() / "gone", tmp.path() / "dangling.jpg");
  EXPECT_EQ(*get_folder_images(tmp.str()),
            json({tmp.str("a.JPG"), tmp.str("b.jpeg"), tmp.str("e.png"), tmp.str("link.png")}));
  EXPECT_EQ(get_folder_images(tmp.str("missing")).error(), base::os_error_text(ENOENT));
}

TEST(FileSize, MebibytesWithOneDecimal) {
  // A megabyte is 1048576 bytes here, so 12897484 bytes are 12.2999992 and print as 12.3. 0.75 is
  // an exact tie like 0.25 but goes up, to the even digit 8. Large sizes stay in MB, as 2048.0
  // shows.
  struct Case {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {{0, "0.0 MB"},         {500, "0.0 MB"},
               {1572864, "1.5 MB"},   {10485760, "10.0 MB"},
               {12897484, "12.3 MB"}, {262144, "0.2 MB"},  // 0.25 ties to even
               {786432, "0.8 MB"},    {2147483648ull, "2048.0 MB"}};
  for (const auto& c : cases) EXPECT_EQ(size_text(c.bytes), c.text) << c.bytes;

  TempFolder tmp;
  write_text(tmp.path() / "f.bin", std::string(1572864, 'x'));
  EXPECT_EQ(*get_file_size(tmp.str("f.bin")), json("1.5 MB"));
  EXPECT_EQ(get_file_size(tmp.str("missing")).error(), base::os_error_text(ENOENT));
}

class SaveFinalImage : public ::testing::Test {
 protected:
  TempFolder tmp;
  std::string photo = tmp.str("photo.jpg");
  // Every test starts with a known text in the target, so a refused save that had already
  // truncated or replaced the file would show.
  void SetUp() override { write_text(photo, "original"); }
};

TEST_F(SaveFinalImage, RefusesAnythingButStrictBase64AndLeavesTheFile) {
  // "aGk=" is the valid form of "hi", and most entries are one step away from it: padding missing,
  // doubled or in front, a line break, a blank, a character of the URL alphabet. "aGl=" differs
  // only in the bits that padding leaves over, where l is 100101 and the last two bits must be
  // zero. A data URL prefix is not stripped either.
  const char* refused[] = {
      "data:image/png;base64,aGk=", "aGk", "aGk=\n", "aG k", "aGl=", "aGk==", "a===", "aGk-", "=aGk"};
  for (auto text : refused) {
    auto r = save_final_image(photo, text);
    ASSERT_FALSE(r) << text;
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(r.error().rfind("Failed to decode image data: ", 0), 0u) << r.error();
  }
  // The message carries the byte value and the offset counted from zero: ":" is 58 and stands at
  // index 3.
  EXPECT_EQ(save_final_image(photo, "dat:aGk=").error(), "Failed to decode image data: Invalid symbol 58, offset 3.");
  EXPECT_EQ(read_text(photo), "original");
}

TEST_F(SaveFinalImage, ReplacesContentKeepingModeAndLinks) {
  ::chmod(photo.c_str(), 0604);
  // 0604 was set beforehand because a newly created file would hardly get that mode by itself, so
  // finding it again below shows that the mode was carried over.
  EXPECT_EQ(*save_final_image(photo, "aGk="), json("Image successfully saved with all filters!"));
  EXPECT_EQ(read_text(photo), "hi");
  struct stat st {};
  ASSERT_EQ(::stat(photo.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);

  fs::create_symlink(photo, tmp.path() / "link.jpg");
  // Saving through a link must change the photo it leads to. Renaming a new file over the link's
  // own path would turn the link into a plain file and leave the photo at "hi".
  EXPECT_TRUE(save_final_image(tmp.str("link.jpg"), "eW8="));
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "link.jpg"));
  EXPECT_EQ(read_text(photo), "yo");

  for (const auto& e : fs::directory_iterator(tmp.path())) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST_F(SaveFinalImage, EmptyDataIsRefusedAndNothingIsWritten) {
  // Covers a target that exists and one that does not: the first must keep its text and the second
  // must not be created.
  for (const std::string target : {photo, tmp.str("new.png")}) {
    EXPECT_EQ(save_final_image(target, "").error(), "Failed to decode image data: the image data is empty") << target;
  }
  EXPECT_EQ(read_text(photo), "original");
  EXPECT_FALSE(fs::exists(tmp.path() / "new.png"));
}

TEST_F(SaveFinalImage, WriteFailuresCarryTheOsErrorText) {
  // The parent folders are missing and are not created on the way; the caller gets the system's
  // reason behind a fixed prefix.
  EXPECT_EQ(save_final_image(tmp.str("no/such/dir.jpg"), "aGk=").error(),
            "Failed to save image to disk: " + base::os_error_text(ENOENT));
  // The missing-folder check above has already run by now, so a skip loses only the
  // unwritable-file part.
  if (!testing::make_unwritable(tmp, photo)) GTEST_SKIP() << testing::kNoUnwritableFile;
  auto r = save_final_image(photo, "aGk=");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to save image to disk: ", 0), 0u);
  EXPECT_NE(r.error().find("(os error "), std::string::npos);
  EXPECT_EQ(read_text(photo), "original");
}

// A PNG of width x height with `channels` (3 RGB or 4 RGBA) of a pattern.
std::string png_of(std::uint32_t width, std::uint32_t height, int channels, const std::vector<std::uint8_t>& pixels,
                   const TempFolder& tmp) {
  const fs::path file = tmp.path() / "made.png";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  base::PngSettings settings;
  settings.layout = channels == 4 ? base::PngLayout::rgba : base::PngLayout::rgb;
  // Counts the calls of the row callback. Call n copies from n * out.size(), which relies on the
  // encoder asking for the rows in order and with equal sizes: at 37 pixels of RGB a row has 111
  // bytes and row 2 starts at 222.
  std::uint32_t row = 0;
  auto encoded = base::encode_png(
      width, height,
      [&](std::span<std::uint8_t> out) -> Result<void> {
        std::copy_n(pixels.begin() + row++ * out.size(), out.size(), out.begin());
        return {};
      },
      settings, fd);
  ::close(fd);
  // An ASSERT macro returns without a value, which does not compile in a function returning a
  // string, so a failed encoding is only recorded here.
  EXPECT_TRUE(encoded) << encoded.error();
  std::string bytes = read_text(file);
  fs::remove(file);
  return bytes;
}

std::string base64_of(std::string_view bytes) {
  return base::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TEST_F(SaveFinalImage, PngDataForAWebpFileIsWrittenAsLosslessWebp) {
  for (int channels : {3, 4}) {
    SCOPED_TRACE(channels);
    const std::uint32_t width = 37, height = 23;
    std::vector<std::uint8_t> pixels(std::size_t(width) * height * channels);
    // Neighbouring bytes differ strongly, so any lossy step would show. With four channels byte
    // 559 is an alpha of 0 (17329 + 79 = 17408 = 68 * 256), so the colour under fully transparent
    // pixels has to survive as well.
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 31 + i / 7);
    const std::string png = png_of(width, height, channels, pixels, tmp);
    // The second name shows that the extension is matched without regard to case.
    for (const char* name : {"photo.webp", "PHOTO.WebP"}) {
      const std::string target = tmp.str(name);
      write_text(target, "original");
      ASSERT_TRUE(save_final_image(target, base64_of(png))) << name;
      const std::string written = read_text(target);
      // Must stop the test on a short file, because substr(8, 4) throws when the text has fewer
      // than 8 bytes.
      ASSERT_GE(written.size(), 12u);
      EXPECT_EQ(written.substr(0, 4), "RIFF");
      EXPECT_EQ(written.substr(8, 4), "WEBP");
      int w = 0, h = 0;
      const auto* data = reinterpret_cast<const std::uint8_t*>(written.data());
      // The decoder allocates this buffer and the test owns it until WebPFree. The call has to
      // match the channel count, or the bytes would not line up with pixels.
      std::uint8_t* decoded =
          channels == 4 ? WebPDecodeRGBA(data, written.size(), &w, &h) : WebPDecodeRGB(data, written.size(), &w, &h);
      ASSERT_NE(decoded, nullptr);
      EXPECT_EQ(w, int(width));
      EXPECT_EQ(h, int(height));
      EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), decoded)) << "lossless";
      WebPFree(decoded);
    }
  }
}

TEST_F(SaveFinalImage, OtherBytesAreWrittenAsTheyCome) {
  const std::vector<std::uint8_t> pixels(4 * 3 * 3, 200);
  const std::string png = png_of(4, 3, 3, pixels, tmp);
  const std::string jpeg_like = "\xff\xd8\xff\xe0 not decoded";
  // Conversion needs both PNG data and a name whose last extension is webp. Each entry misses one
  // of the two: "d.webp.jpg" ends in jpg, and "webp" has no extension. The JPEG-like bytes are no
  // real image and are still written, so the data is not decoded on this path.
  const std::pair<const char*, std::string> cases[] = {
      {"a.png", png}, {"b.jpg", png}, {"c.webp", jpeg_like}, {"d.webp.jpg", png}, {"webp", png}};
  for (const auto& [name, bytes] : cases) {
    ASSERT_TRUE(save_final_image(tmp.str(name), base64_of(bytes))) << name;
    EXPECT_EQ(read_text(tmp.path() / name), bytes) << name;
  }
}

// A baseline JPEG (with its JFIF header) of a horizontal ramp.
std::string jpeg_of(std::uint32_t width, std::uint32_t height, const TempFolder& tmp) {
  const fs::path file = tmp.path() / "made.jpg";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto encoded = base::encode_jpeg(
      width, height,
      [&](std::span<std::uint8_t> out) -> Result<void> {
        // Rises from 0 to just under 255 across the row's bytes; in a row of 48 bytes, byte 24
        // becomes 24 * 255 / 48 = 127.
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 255 / out.size());
        return {};
      },
      {}, fd);
  ::close(fd);
  EXPECT_TRUE(encoded) << encoded.error();
  std::string bytes = read_text(file);
  fs::remove(file);
  return bytes;
}

// What ImageMagick reads from a file, as "%[...]" properties joined by "|".
std::string identified(const fs::path& file, const std::string& format) {
  // Single quotes keep blanks in file names and the shell from reading the format, so neither
  // argument may contain a single quote itself. Error output is merged in so that a failed
  // comparison shows it.
  const std::string command = "/usr/bin/identify -format '" + format + "' '" + file.string() + "' 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

TEST_F(SaveFinalImage, AJpegKeepsItsCameraMetadataUprightAndWithoutTheOldThumbnail) {
  if (!fs::exists("/usr/bin/identify")) GTEST_SKIP() << "ImageMagick's identify is needed to read the metadata back";
  // A camera photo stored sideways (orientation 6) with a thumbnail; the page
  // saves the upright pixels, which are taller than wide.
  testing::CameraExif camera;
  camera.thumbnail = jpeg_of(16, 8, tmp);
  const std::string original = testing::with_exif_segment(jpeg_of(64, 32, tmp), testing::camera_exif_block(camera));
  const fs::path target = tmp.path() / "DSC_0042 Hochzeit – Kirche.JPG";
  write_text(target, original);
  // Proves that the thumbnail can be seen before the save; without this, its absence afterwards
  // would mean nothing.
  const std::string before = identified(target, "%[EXIF:*]");
  ASSERT_NE(before.find("exif:thumbnail:JPEGInterchangeFormat="), std::string::npos)
      << "the fixture has its thumbnail\n"
      << before;
  const std::string retouched = jpeg_of(32, 64, tmp);
  ASSERT_TRUE(save_final_image(target.string(), base64_of(retouched)));

  const std::string saved = read_text(target);
  // The new image itself is unchanged, the EXIF segment after its JFIF header.
  EXPECT_TRUE(saved.starts_with(retouched.substr(0, 20)));
  // The cut at 20 is the 2-byte start marker plus the 18-byte JFIF segment. Everything new must
  // lie between the two halves, so the image data is not encoded again.
  EXPECT_TRUE(saved.ends_with(retouched.substr(20)));
  // The saved pixels are already upright. Carrying over the old value 6 would make viewers turn
  // them a second time.
  EXPECT_EQ(base::exif::read_tags(target)->orientation, 1u);
  EXPECT_EQ(identified(target, "%w %h|%[EXIF:Orientation]|%[EXIF:Model]|%[EXIF:Make]|%[EXIF:DateTimeOriginal]"),
            "32 64|1|PX-100 Mark II|Pelnara Optics|2024:01:01 12:34:56");
  const std::string after = identified(target, "%[EXIF:*]");
  EXPECT_EQ(after.find("exif:thumbnail:"), std::string::npos) << "no IFD1\n" << after;
  // Dropping only the directory entry could leave the small picture's bytes behind in the block,
  // so they are searched for directly.
  EXPECT_EQ(saved.find(camera.thumbnail.substr(2)), std::string::npos) << "the old thumbnail's bytes are gone";
}

TEST_F(SaveFinalImage, MetadataIsCarriedOnlyFromAJpegWithExifIntoJpegData) {
  const std::string exif_jpeg =
      testing::with_exif_segment(jpeg_of(8, 8, tmp), testing::camera_exif_block(testing::CameraExif{}));
  const std::vector<std::uint8_t> pixels(4 * 3 * 3, 200);
  const std::string png = png_of(4, 3, 3, pixels, tmp);
  const std::string plain_jpeg = jpeg_of(8, 8, tmp);
  std::string broken_exif = exif_jpeg;
  // The index skips the start marker (2), the segment's marker and length (4) and the Exif label
  // (6), then takes byte 7 of the TIFF header, the last byte of the offset to IFD0.
  broken_exif[2 + 4 + 6 + 7] = '\x7f';  // IFD0 far outside the block
  // The original is on disk first and data is saved over it. In all four cases the file must end
  // up equal to data, with nothing added.
  struct Case {
    const char* name;
    std::string original, data;
  };
  const Case cases[] = {
      {"Screenshot 2024-01-01.png", exif_jpeg, png},  // PNG data as it comes
      {"no exif.jpg", plain_jpeg, plain_jpeg},        // nothing to carry
      {"broken exif.jpg", broken_exif, plain_jpeg},   // the save goes on without it
      {"not a jpeg.jpg", png, plain_jpeg},
  };
  for (const auto& c : cases) {
    write_text(tmp.path() / c.name, c.original);
    ASSERT_TRUE(save_final_image(tmp.str(c.name), base64_of(c.data))) << c.name;
    EXPECT_EQ(read_text(tmp.path() / c.name), c.data) << c.name;
  }
}

TEST_F(SaveFinalImage, ABrokenPngForAWebpFileIsRefusedAndLeavesTheFile) {
  const std::string target = tmp.str("photo.webp");
  write_text(target, "original");
  // The full 8-byte signature marks this as PNG, so it takes the converting path and fails there.
  // It must not fall back to being written as it comes, as other data for a webp name is.
  const std::string broken = std::string("\x89PNG\r\n\x1a\n", 8) + "garbage after the signature";
  auto r = save_final_image(target, base64_of(broken));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to decode image data: ", 0), 0u) << r.error();
  EXPECT_EQ(read_text(target), "original");
}

}  // namespace
}  // namespace pelnara::lib
