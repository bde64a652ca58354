/*
 * Exports small PSD documents to PNG and JPEG and checks the names, bytes, pixels, file modes and
 * error texts that result. The fixture writes a synthetic document into a temporary folder, run()
 * exports it to a subfolder, and the tests read the output back through libpng, libjpeg or a walk
 * over the raw JPEG segments. Expected pixels come from the same specification that produced the
 * document, so the two cannot drift apart. Some tests overwrite the input before exporting, and
 * others compare with a separately encoded JPEG or with ImageMagick when it is installed.
 */
#include "converter/psd_export.hpp"
#include "pelnara/base/psd.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include <jpeglib.h>
#include <png.h>
#include "pelnara/testing/files.hpp"
#include "pelnara/testing/temp_folder.hpp"

#include "psd_test_writer.hpp"

using pelnara::converter::export_file_name;
using pelnara::converter::export_psd_to_image;
namespace fs = std::filesystem;

namespace {

using pelnara::testing::read_text;
// The temporary stream is closed at the end of the statement, so the content is on file before the
// next line runs. Existing content is replaced, and binary mode keeps the bytes unaltered.
void spit(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
// Follows symbolic links, so it reports the mode of the target; the mask drops the file type and
// keeps the permission and special bits.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// These sizes keep the gradient in cover_spec() within eight bits: the largest values are 19 * 6 =
// 114 and 23 * 10 = 230.
constexpr std::uint32_t W = 40, H = 24;

// RGBA document: left half opaque gradient, right half fully transparent
// with red stored under the transparency.
pelnara::test::PsdSpec cover_spec() {
  pelnara::test::PsdSpec s;
  // In a PSD, a negative layer count marks the first extra plane as the transparency of the merged
  // image; with a positive count the fourth plane would be just another channel.
  s.width = W, s.height = H, s.layer_count = -1;
  s.planes.assign(4, std::vector<std::uint16_t>(W * H));
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x) {
      std::size_t i = y * W + x;
      // The edge lies at x = 20. In the last row, x = 19 holds (114, 230, 128, 255) and x = 20
      // holds (255, 0, 0, 0).
      bool clear = x >= W / 2;
      s.planes[0][i] = clear ? 255 : x * 6;
      s.planes[1][i] = clear ? 0 : y * 10;
      s.planes[2][i] = clear ? 0 : 128;
      s.planes[3][i] = clear ? 0 : 255;
    }
  return s;
}

// Turns the separate planes into interleaved pixels, so pixel i occupies bytes 4 * i to 4 * i + 3.
// Narrowing to eight bits loses nothing because no plane value exceeds 255.
std::vector<std::uint8_t> expected_rgba() {
  auto s = cover_spec();
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < W * H; ++i)
    for (int c = 0; c < 4; ++c) out.push_back(static_cast<std::uint8_t>(s.planes[c][i]));
  return out;
}

class Export : public ::testing::Test {
 protected:
  // Declared first because members are initialised in declaration order and the three paths below
  // are built from it.
  pelnara::testing::TempFolder temp_;
  fs::path dir_ = temp_.path();
  fs::path psd_ = dir_ / "Cover.psd";
  fs::path out_ = dir_ / "out";
  void SetUp() override {
    fs::create_directories(out_);
    spit(psd_, pelnara::test::write_psd(cover_spec()));
  }
  // Gives the written path on success or the error text on failure; tests that need other input
  // replace the file at psd_ first.
  tl::expected<std::string, std::string> run(const std::string& format) {
    return export_psd_to_image(psd_.string(), out_.string(), format);
  }
};

// Keeps the error manager beside the decompressor, which holds a pointer to it and needs it for as
// long as it is in use.
struct JpegDecoder {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
};

// Expects a decodable JPEG, since libjpeg's standard error handler exits the process on a fatal
// error. The result is tightly packed rows, and the channel count is returned through the second
// parameter.
std::vector<std::uint8_t> decode_jpeg(const std::string& bytes, int& components) {
  JpegDecoder d;
  d.cinfo.err = jpeg_std_error(&d.err);
  jpeg_create_decompress(&d.cinfo);
  jpeg_mem_src(&d.cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&d.cinfo, TRUE);
  jpeg_start_decompress(&d.cinfo);
  components = d.cinfo.output_components;
  std::vector<std::uint8_t> out(d.cinfo.output_width * d.cinfo.output_height * components);
  while (d.cinfo.output_scanline < d.cinfo.output_height) {
    // The library advances output_scanline as it reads, so it also gives the write position: with
    // 40 pixels of 3 channels, row 2 starts at byte 240.
    JSAMPROW row = out.data() + d.cinfo.output_scanline * d.cinfo.output_width * components;
    jpeg_read_scanlines(&d.cinfo, &row, 1);
  }
  jpeg_finish_decompress(&d.cinfo);
  jpeg_destroy_decompress(&d.cinfo);
  return out;
}

}  // namespace

TEST_F(Export, NamesTheOutputAndPicksTheEncoderByFormat) {
  // The requested format becomes the extension in lower case. Only png selects the PNG encoder;
  // anything else, even "webp2", gets JPEG bytes under that extension.
  struct Case {
    const char* format;
    const char* name;
    bool png;
  } cases[] = {{"PNG", "Cover.png", true},    {"png", "Cover.png", true},  {"jpg", "Cover.jpg", false},
               {"JPEG", "Cover.jpeg", false}, {"tif", "Cover.tif", false}, {"webp2", "Cover.webp2", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    auto written = run(c.format);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, (out_ / c.name).string());
    auto bytes = read_text(*written);
    // Four bytes tell the formats apart: the PNG signature, or the JPEG start marker followed
    // directly by a JFIF segment marker.
    EXPECT_EQ(bytes.substr(0, 4), c.png ? std::string("\x89PNG", 4) : std::string("\xff\xd8\xff\xe0", 4));
  }
  // A folder given with its trailing separator gets none added.
  auto written = export_psd_to_image(psd_.string(), out_.string() + "/", "jpg");
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, out_.string() + "/Cover.jpg");
}

TEST(ExportFileName, TakesTheStemOfTheFinalComponent) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"/photos/Cover.psd", "Cover.jpg"}, {"C:\\shoot\\a.b.psd", "a.b.jpg"}, {"/photos/.psd", ".psd.jpg"},
      {"/photos/noext", "noext.jpg"},     {"/photos/", "output.jpg"},        {"/photos/\xff\xfe.psd", "output.jpg"},
  };
  // A backslash separates components as well, and only the last extension goes, so "a.b.psd" keeps
  // "a.b". A leading dot does not begin an extension, which leaves ".psd" whole. With no final
  // component, or one that is not valid UTF-8, the name falls back to "output".
  for (const auto& c : cases) EXPECT_EQ(export_file_name(c.path, "jpg"), c.name) << c.path;
}

TEST_F(Export, PngKeepsEveryPixelAndItsTransparency) {
  auto written = run("png");
  ASSERT_TRUE(written) << written.error();
  png_image image{};
  // libpng refuses the structure unless its version is filled in first.
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, written->c_str()));
  EXPECT_EQ(image.width, W);
  EXPECT_EQ(image.height, H);
  // Must be set between beginning and finishing the read: it selects the conversion, and
  // PNG_IMAGE_SIZE below depends on it.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
  // The simplified reader returns straight (non-premultiplied) 8-bit RGBA.
  auto want = expected_rgba();
  for (std::size_t i = 0; i < W * H; ++i) {
    // Where nothing shows, only the alpha has to match; the colour stored underneath is not
    // compared.
    if (want[i * 4 + 3] == 0) {
      EXPECT_EQ(pixels[i * 4 + 3], 0) << i;
      continue;
    }
    ASSERT_EQ(0, std::memcmp(&pixels[i * 4], &want[i * 4], 4)) << "pixel " << i;
  }
}

namespace {
// Standard tables in natural order, and the zigzag order a DQT segment uses.
constexpr int kLuma[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                           14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                           18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                           49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr int kChroma[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
                             99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                             99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Maps a position in the segment to its natural index: position 2 is index 8, the first entry of
// the second row.
constexpr int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                             41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                             30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
// libjpeg scales the standard tables by 200 - 2 * 95 = 10 percent at quality 95 and rounds. So 16
// becomes 210 / 100 = 2, 99 becomes 10, and the smallest entry, 10, becomes 1.
int at95(int v) { return std::max(1, (v * 10 + 50) / 100); }
}  // namespace

TEST_F(Export, JpegIsBaselineQuality95WithoutSubsamplingAndKeepsColourUnderTransparency) {
  auto written = run("jpg");
  ASSERT_TRUE(written) << written.error();
  auto jpeg = read_text(*written);
  // Plain char may be signed, in which case 0xff would read as -1 and no marker comparison would
  // match.
  auto u8 = [&](std::size_t i) { return static_cast<std::uint8_t>(jpeg[i]); };
  std::map<int, std::vector<int>> tables;
  bool baseline = false, jfif = false, standard_dc = false;
  // Starts after the two-byte start marker. The size condition ensures that a marker and its
  // length can be read before they are used.
  for (std::size_t i = 2; i + 4 <= jpeg.size() && u8(i) == 0xff;) {
    int marker = u8(i + 1);
    // Big-endian, and it counts its own two bytes but not the marker. That is why the step at the
    // end of the loop is 2 + length: a length of 16 moves on by 18.
    std::size_t length = u8(i + 2) << 8 | u8(i + 3);
    std::size_t body = i + 4;
    if (marker == 0xe0) {  // JFIF 1.01, no unit, 1:1
      jfif = jpeg.compare(body, 5, std::string("JFIF\0", 5)) == 0 && u8(body + 7) == 0 &&
             (u8(body + 8) << 8 | u8(body + 9)) == 1 && (u8(body + 10) << 8 | u8(body + 11)) == 1;
    } else if (marker == 0xdb) {
      // One segment may hold several tables, each made of one byte for precision and id followed
      // by 64 values, hence the step of 65.
      for (std::size_t p = body; p < i + 2 + length; p += 65) {
        ASSERT_EQ(u8(p) >> 4, 0) << "8-bit table";
        for (int k = 0; k < 64; ++k) tables[u8(p) & 15].push_back(u8(p + 1 + k));
      }
    } else if (marker == 0xc0) {
      // Marker 0xc0 is the baseline frame header. Its body starts with the sample precision, and
      // the component count is at offset 5.
      baseline = true;
      EXPECT_EQ(u8(body), 8);
      ASSERT_EQ(u8(body + 5), 3);
      // Each component takes three bytes, the second being its sampling factors; 0x11 means 1 by
      // 1, so chroma keeps full resolution.
      for (int c = 0; c < 3; ++c) EXPECT_EQ(u8(body + 6 + 3 * c + 1), 0x11) << "component " << c;
    } else if (marker == 0xc4 && u8(body) == 0x00) {  // luminance DC table class 0 id 0
      // How many codes there are of each length from 1 to 16, twelve in all. Tables optimised for
      // the picture would normally have other counts.
      const int bits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
      standard_dc =
          std::equal(bits, bits + 16, jpeg.begin() + body + 1, [](int b, char c) { return b == std::uint8_t(c); });
    } else if (marker == 0xda) {
      // Entropy-coded data follows this marker and cannot be walked by segment lengths.
      break;
    }
    // These two markers announce extended sequential and progressive frames.
    EXPECT_FALSE(marker == 0xc1 || marker == 0xc2) << "not baseline";
    i += 2 + length;
  }
  EXPECT_TRUE(baseline);
  EXPECT_TRUE(jfif);
  EXPECT_TRUE(standard_dc);
  ASSERT_EQ(tables.size(), 2u);
  for (int k = 0; k < 64; ++k) {
    // The file stores its values in zigzag order, so the natural-order table is looked up through
    // kZigzag. At k = 2 that is index 8, where luminance 12 scales to 170 / 100 = 1.
    EXPECT_EQ(tables[0][k], at95(kLuma[kZigzag[k]])) << k;
    EXPECT_EQ(tables[1][k], at95(kChroma[kZigzag[k]])) << k;
  }

  int components = 0;
  auto pixels = decode_jpeg(jpeg, components);
  ASSERT_EQ(components, 3);
  ASSERT_EQ(pixels.size(), W * H * 3);
  auto want = expected_rgba();
  double error = 0;
  for (std::size_t i = 0; i < W * H; ++i)
    for (int c = 0; c < 3; ++c) error += std::abs(int(pixels[i * 3 + c]) - int(want[i * 4 + c]));
  // The mean difference per sample, over 40 * 24 * 3 = 2880 samples, leaves room for JPEG loss but
  // not for a shifted or swapped channel.
  EXPECT_LT(error / (W * H * 3), 2.0);
  // The transparent half is the red stored there, not white.
  std::size_t clear = 5 * W + W - 5;
  EXPECT_GT(pixels[clear * 3], 240);
  // Green is what rules out white, since white would also pass the check on red.
  EXPECT_LT(pixels[clear * 3 + 1], 15);
}

TEST_F(Export, FailsWithTheTextOfEachCauseAndWritesNothing) {
  // Differs from a real signature, "8BPS", in the fourth byte alone, and is long enough that a
  // short read cannot be the reason for the failure.
  spit(dir_ / "bad.psd", "8BPX not a document at all, long enough for a header");
  fs::create_directories(dir_ / "folder.psd");
  struct Case {
    std::string input, output_dir, format, error;
  } cases[] = {
      {(dir_ / "missing.psd").string(), out_.string(), "jpg", "PSD file not found"},
      {(dir_ / "folder.psd").string(), out_.string(), "jpg", "Is a directory (os error 21)"},
      {(dir_ / "bad.psd").string(), out_.string(), "png", "Not a PSD file: bad signature"},
      {psd_.string(), (dir_ / "absent").string(), "jpg", "No such file or directory (os error 2)"},
      {psd_.string(), out_.string(), "", "Invalid output format: use a file extension of letters and digits"},
      {psd_.string(), out_.string(), "../x", "Invalid output format: use a file extension of letters and digits"},
      {psd_.string(), out_.string(), "png/..", "Invalid output format: use a file extension of letters and digits"},
      {psd_.string(), out_.string(), "j pg", "Invalid output format: use a file extension of letters and digits"},
      {psd_.string(), out_.string(), std::string("png\0", 4),
       "Invalid output format: use a file extension of letters and digits"},
  };
  // All cases share one output folder, so the emptiness check after the loop covers temporary
  // files left by any of them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " " + c.format);
    auto written = export_psd_to_image(c.input, c.output_dir, c.format);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.error);
  }
  EXPECT_TRUE(fs::is_empty(out_));
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

TEST_F(Export, ReplacesAtomicallyKeepingModeAndLinks) {
  auto target = out_ / "Cover.jpg";
  // The old file gets mode 0600, which a newly created file would not have under a usual umask, so
  // finding it afterwards shows that the mode was carried over.
  spit(target, "old");
  ::chmod(target.c_str(), 0600);
  ASSERT_TRUE(run("jpg"));
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(read_text(target).substr(0, 2), "\xff\xd8");

  // Through a link to the real file, and through a dangling one.
  auto real = dir_ / "real.png";
  spit(real, "old");
  // The export has to write through to real.png and leave the link itself in place, rather than
  // put a regular file where the link was.
  fs::create_symlink(real, out_ / "Cover.png");
  ASSERT_TRUE(run("png"));
  EXPECT_TRUE(fs::is_symlink(out_ / "Cover.png"));
  EXPECT_EQ(read_text(real).substr(1, 3), "PNG");
  // A relative target is resolved from the folder that holds the link, so this names made.tif one
  // level above the output folder, which does not exist until the export creates it.
  fs::create_symlink("../made.tif", out_ / "Cover.tif");
  ASSERT_TRUE(run("tif"));
  EXPECT_EQ(read_text(dir_ / "made.tif").substr(0, 2), "\xff\xd8");

  // New files get the mode a plain write would.
  mode_t old = ::umask(027);
  ASSERT_TRUE(run("jpeg"));
  ::umask(old);
  // A plain write asks for 0666, and the mask 027 removes group write and all access for others,
  // which leaves 0640.
  EXPECT_EQ(mode_of(out_ / "Cover.jpeg"), 0640u);

  // Damaged pixel data fails before anything is replaced.
  auto damaged = pelnara::test::write_psd(cover_spec());
  damaged[damaged.size() - 1] = '\x81';  // the last row's final run now overruns it
  // Read as a PackBits count, 0x81 is -127, meaning 128 copies of the next byte, far more than a
  // row of 40 can hold.
  damaged[damaged.size() - 2] = '\x81';
  spit(psd_, damaged);
  auto failed = run("jpg");
  ASSERT_FALSE(failed);
  // Tests for a prefix, so the message may go on with further detail.
  EXPECT_EQ(failed.error().rfind("PSD image data is damaged", 0), 0u) << failed.error();
  // The JPEG from the first export is still in place after the failed one.
  EXPECT_EQ(read_text(target).substr(0, 2), "\xff\xd8");
}

TEST_F(Export, ExistingFileThatCannotBeWrittenFailsLikeAPlainWrite) {
  auto target = out_ / "Cover.jpg";
  // The file is made read-only while its folder stays writable, so replacing it by rename would be
  // possible; the refusal has to come from the file's own mode. The remaining modes let an
  // ordinary user reach the folder and read the document.
  spit(target, "keep me");
  ::chmod(target.c_str(), 0444);
  ::chmod(out_.c_str(), 0777);
  ::chmod(dir_.c_str(), 0755);
  ::chmod(psd_.c_str(), 0644);
  // Root may write any file, so the refusal is checked as an ordinary user.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is dropped before the user, because once root is given up the group can no longer
    // be changed. Exit status 3 distinguishes a failure to drop privileges from a wrong export
    // result.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    // The child reports through its exit status, since expectations recorded in it would not reach
    // the parent. Leaving by _exit skips destructors, so it does not remove the temporary folder
    // the parent still uses.
    auto written = export_psd_to_image(psd_.string(), out_.string(), "jpg");
    ::_exit(!written && written.error() == "Permission denied (os error 13)" ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_text(target), "keep me");
  // One entry means that the refused export left no temporary file beside the original.
  EXPECT_EQ(std::distance(fs::directory_iterator(out_), fs::directory_iterator{}), 1);
}

// Rows streamed from the file give the same bytes as encoding the whole
// decoded composite at once with the same settings.
TEST_F(Export, StreamedJpegEqualsOneEncodedFromTheWholeComposite) {
  auto file = read_text(psd_);
  pelnara::base::psd::MemorySource source({reinterpret_cast<const std::uint8_t*>(file.data()), file.size()});
  auto composite = pelnara::base::psd::decode_composite(source, pelnara::base::psd::PixelFormat::rgb);
  ASSERT_TRUE(composite);
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  // Starting from null and zero makes libjpeg allocate the output itself with malloc; the caller
  // has to free it.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = W, cinfo.image_height = H, cinfo.input_components = 3, cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  // Comes after jpeg_set_defaults, which would otherwise reset the quality and the sampling
  // factors chosen next.
  jpeg_set_quality(&cinfo, 95, TRUE);
  for (int c = 0; c < 3; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
  cinfo.density_unit = 0, cinfo.X_density = 1, cinfo.Y_density = 1;
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<JSAMPROW> rows;
  // libjpeg takes an array of row pointers, so the packed composite is sliced every 40 * 3 = 120
  // bytes.
  for (std::uint32_t y = 0; y < H; ++y) rows.push_back(composite->pixels.data() + y * W * 3);
  jpeg_write_scanlines(&cinfo, rows.data(), H);
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // The size and buffer are final only after jpeg_finish_compress, and the bytes are copied out
  // before the buffer is freed.
  std::string whole(reinterpret_cast<char*>(buffer), size);
  std::free(buffer);

  auto written = run("jpg");
  ASSERT_TRUE(written);
  EXPECT_EQ(read_text(*written), whole);
}

namespace {
// Gives straight RGBA, or an empty vector if either step of the read fails, which the callers'
// size checks then catch.
std::vector<std::uint8_t> read_png_rgba(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  return pixels;
}

// The PSD's colour, alpha and the colour Photoshop stores for it (matted
// against white).
pelnara::test::PsdSpec one_colour(std::uint16_t r, std::uint16_t g, std::uint16_t b, std::uint16_t a) {
  pelnara::test::PsdSpec s;
  s.width = 16, s.height = 8, s.layer_count = -1, s.rle = false;
  s.planes = {std::vector<std::uint16_t>(16 * 8, r), std::vector<std::uint16_t>(16 * 8, g),
              std::vector<std::uint16_t>(16 * 8, b), std::vector<std::uint16_t>(16 * 8, a)};
  // Needs the alpha plane already in place. Red at alpha 128 keeps its 255, while its green and
  // blue are stored as 127 because white shows through.
  pelnara::test::matte_against_white(s, 3);
  return s;
}
}  // namespace

TEST_F(Export, TransparencyIsTheTrueColourInPngAndLiesOverWhiteInJpeg) {
  // Half-transparent red over nothing.
  spit(psd_, pelnara::test::write_psd(one_colour(255, 0, 0, 128)));
  auto png = run("png");
  ASSERT_TRUE(png) << png.error();
  auto pixels = read_png_rgba(*png);
  ASSERT_EQ(pixels.size(), 16u * 8 * 4);
  // The matte has been undone: green and blue are back at 0, and the transparency is held by the
  // alpha alone.
  EXPECT_EQ(std::vector<int>(pixels.begin(), pixels.begin() + 4), (std::vector<int>{255, 0, 0, 128}));
  auto jpg = run("jpg");
  ASSERT_TRUE(jpg) << jpg.error();
  int components = 0;
  auto rgb = decode_jpeg(read_text(*jpg), components);
  ASSERT_EQ(rgb.size(), 16u * 8 * 3);
  // Over white, green and blue come to 255 * 127 / 255 = 127; the margin of 2 allows for JPEG
  // loss.
  EXPECT_NEAR(rgb[0], 255, 2);
  EXPECT_NEAR(rgb[1], 127, 2);
  EXPECT_NEAR(rgb[2], 127, 2);
}

// The export of each layout against ImageMagick's reading of the same file:
// JPEG over white, PNG premultiplied by alpha.
TEST_F(Export, AgreesWithImageMagickOnEveryLayout) {
  if (!fs::exists("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick is not installed";
  using pelnara::test::PsdSpec;
  // The seed shifts the channels 50 apart so that swapping them would show. For 16 bits the factor
  // is 65535 / 255 = 257: at x = 10, y = 5, seed 1 the value 130 is stored as 33410.
  auto plane = [](unsigned seed, unsigned full) {
    std::vector<std::uint16_t> p(W * H);
    for (std::uint32_t y = 0; y < H; ++y)
      for (std::uint32_t x = 0; x < W; ++x)  // smooth, so that JPEG keeps it close
        p[y * W + x] = static_cast<std::uint16_t>((x * 6 + y * 4 + seed * 50) % 256 * (full / 255));
    return p;
  };
  auto make = [&](std::uint16_t mode, std::uint16_t depth, unsigned colours, bool alpha) {
    PsdSpec s;
    s.mode = mode, s.depth = depth, s.width = W, s.height = H;
    unsigned full = depth == 16 ? 65535 : 255;
    for (unsigned c = 0; c < colours; ++c) s.planes.push_back(plane(c, full));
    if (mode == 4)  // little black, so the ink conversions stay apart from the colour
      s.planes[3].assign(W * H, static_cast<std::uint16_t>(full * 0.9));
    if (alpha) {
      std::vector<std::uint16_t> a(W * H);
      // Alpha rises along the row from 0 at x = 0 to 255 at x = 39; at x = 13 it is 13 * 255 / 39
      // = 85.
      for (std::uint32_t i = 0; i < W * H; ++i)
        a[i] = static_cast<std::uint16_t>((i % W) * 255 / (W - 1) * (full / 255));
      s.planes.push_back(a);
      s.layer_count = -1;
      pelnara::test::matte_against_white(s, colours);
    }
    return s;
  };
  auto duotone = make(8, 8, 1, false);
  duotone.palette.assign(40, 3);
  struct Case {
    const char* name;
    PsdSpec spec;
    int tolerance;  // ImageMagick's own CMYK conversion rounds otherwise
  } cases[] = {
      {"rgba", make(3, 8, 3, true), 2},          {"rgba16", make(3, 16, 3, true), 2}, {"rgb", make(3, 8, 3, false), 2},
      {"grey", make(1, 8, 1, false), 2},         {"cmyk", make(4, 8, 4, false), 3},   {"duotone", duotone, 2},
      {"multichannel", make(7, 8, 3, false), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(psd_, pelnara::test::write_psd(c.spec));
    std::string im = (dir_ / "im").string();
    // The suffix [0] picks the merged image. The first command dumps raw RGBA and the second
    // flattens over white with the exporter's quality and sampling, so that the JPEGs are
    // comparable. Joined by &&, a failure of either gives a nonzero result.
    std::string command =
        "/usr/bin/convert '" + psd_.string() + "[0]' -colorspace sRGB -alpha on -depth 8 rgba:" + im +
        ".rgba && /usr/bin/convert '" + psd_.string() +
        "[0]' -colorspace sRGB -background white -flatten -type TrueColor -quality 95 -sampling-factor 1x1,1x1,1x1 " +
        im + ".jpg";
    ASSERT_EQ(std::system(command.c_str()), 0);

    auto png = run("png");
    ASSERT_TRUE(png) << png.error();
    auto mine = read_png_rgba(*png);
    auto theirs = read_text(im + ".rgba");
    // Equal sizes are required before the loop, which indexes both buffers together.
    ASSERT_EQ(mine.size(), theirs.size());
    double worst = 0;
    for (std::size_t i = 0; i < mine.size(); i += 4) {
      int alpha = std::uint8_t(theirs[i + 3]);
      // Alpha must match exactly. Colour differences are weighted by it, so being off by 10 at
      // alpha 51 counts as 2, and invisible pixels count as nothing.
      ASSERT_EQ(mine[i + 3], alpha) << "pixel " << i / 4;
      for (int k = 0; k < 3; ++k)
        worst = std::max(worst, std::abs(int(mine[i + k]) - int(std::uint8_t(theirs[i + k]))) * alpha / 255.0);
    }
    EXPECT_LE(worst, c.tolerance) << "PNG";

    auto jpg = run("jpg");
    ASSERT_TRUE(jpg) << jpg.error();
    int components = 0;
    auto ours = decode_jpeg(read_text(*jpg), components);
    auto reference = decode_jpeg(read_text(im + ".jpg"), components);
    ASSERT_EQ(ours.size(), reference.size());
    int jpeg_worst = 0;
    for (std::size_t i = 0; i < ours.size(); ++i)
      jpeg_worst = std::max(jpeg_worst, std::abs(int(ours[i]) - int(reference[i])));
    // Judges the single worst sample rather than a mean, so one wrong region cannot be averaged
    // away.
    EXPECT_LE(jpeg_worst, c.tolerance) << "JPEG";
  }
}
