// convert_psd on documents written by the PSD test writer; the written
// pixels are read back with libjpeg and libpng and cross-checked against
// ImageMagick's reading of the same document.
#include "core/psdConverter.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>

#include "pelnara/testing/files.hpp"
#include "pelnara/testing/temp_folder.hpp"
#include "psd_test_writer.hpp"

namespace fs = std::filesystem;
using pelnara::engine::Json;
using pelnara::engine::psdConverter::convert_psd;
using pelnara::engine::psdConverter::normalised_path;
using pelnara::test::PsdSpec;

namespace {

// Small enough that the fixtures' 8-bit ramps never wrap: x * 20 ends at 220 and y * 40 at 200.
// Changing either size means checking those formulas again.
constexpr std::uint32_t W = 12, H = 6;

// Samples are interleaved and rows follow each other without padding, so sample c of pixel (x, y)
// is at (y * W + x) * channels + c.
struct Decoded {
  unsigned channels = 0;  // as read back: 3 for JPEG, 4 (RGBA) for PNG
  std::vector<std::uint8_t> pixels;
};

// The defaults for progressive, standard_huffman and density_unit differ from what the tests
// expect, so a field that was never filled in can't pass by accident.
struct JpegFacts {
  Decoded image;
  int components = 0;
  std::array<int, 3> h_samp{}, v_samp{};
  bool progressive = true;
  std::vector<int> quant_values;  // every value of tables 0 and 1
  bool standard_huffman = true;   // the DC luminance table is libjpeg's standard one
  int density_unit = -1, x_density = 0, y_density = 0;
};

// Collects the header facts first and then decodes the pixels as RGB. libjpeg's standard error
// handler ends the process on a fatal error, so call this on a file whose conversion has
// succeeded.
JpegFacts read_jpeg(const fs::path& path) {
  JpegFacts facts;
  std::string bytes = pelnara::testing::read_text(path);
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  // libjpeg reads from this buffer without copying it, so bytes has to live until decompression is
  // finished.
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  facts.components = cinfo.num_components;
  // The arrays hold three entries, so a fourth component must not be written to them.
  for (int c = 0; c < std::min(3, cinfo.num_components); ++c) {
    facts.h_samp[c] = cinfo.comp_info[c].h_samp_factor;
    facts.v_samp[c] = cinfo.comp_info[c].v_samp_factor;
  }
  facts.progressive = cinfo.progressive_mode;
  // Each table present adds 64 values, so a file that defines both yields 128. The tables are
  // available here because reading the header runs up to the first scan.
  for (int t = 0; t < 2; ++t)
    if (cinfo.quant_tbl_ptrs[t])
      for (int i = 0; i < DCTSIZE2; ++i) facts.quant_values.push_back(cinfo.quant_tbl_ptrs[t]->quantval[i]);
  // Entry k is the number of codes of length k, and entry 0 is unused: one code of two bits, five
  // of three bits and one each of four to nine bits, twelve in total. Only these counts are
  // compared, not the symbols.
  static const UINT8 standard_dc_bits[17] = {0, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
  facts.standard_huffman =
      cinfo.dc_huff_tbl_ptrs[0] && std::equal(standard_dc_bits, standard_dc_bits + 17, cinfo.dc_huff_tbl_ptrs[0]->bits);
  facts.density_unit = cinfo.density_unit;
  facts.x_density = cinfo.X_density;
  facts.y_density = cinfo.Y_density;
  // Has to come after the header is read, which sets a default output colour space, and before
  // decompression starts, which fixes the output size and format.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  facts.image.channels = 3;
  facts.image.pixels.resize(static_cast<std::size_t>(cinfo.output_width) * cinfo.output_height * 3);
  // jpeg_read_scanlines advances output_scanline itself, which both ends the loop and selects the
  // next row's place in the buffer.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = facts.image.pixels.data() + static_cast<std::size_t>(cinfo.output_scanline) * cinfo.output_width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return facts;
}

// When the file can't be opened as a PNG the pixels stay empty and the flags false. A missing
// density is an empty optional, distinct from a density of zero.
struct PngFacts {
  Decoded image;  // RGBA
  bool colour = false, alpha = false, palette = false;
  std::optional<std::array<std::uint32_t, 2>> pixels_per_metre;
};

// Each byte goes through unsigned char first; a plain char of 0x80 or more could be negative and
// its sign bits would spill into the higher bytes. The caller makes sure that four bytes are
// there.
std::uint32_t be32(const std::string& s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 | static_cast<unsigned char>(s[at + 3]);
}

PngFacts read_png(const fs::path& path) {
  PngFacts facts;
  std::string bytes = pelnara::testing::read_text(path);
  // The simplified libpng interface used below doesn't report density, so the chunk is found by
  // its name in the raw bytes. After the four letters come the horizontal and vertical values,
  // four bytes each, and a unit byte at offset 12, where 1 means per metre. The length is tested
  // before that byte is read.
  if (auto at = bytes.find("pHYs"); at != std::string::npos && at + 13 <= bytes.size() && bytes[at + 12] == 1)
    facts.pixels_per_metre = std::array<std::uint32_t, 2>{be32(bytes, at + 4), be32(bytes, at + 8)};
  // The simplified interface wants a zeroed structure with its version set before the first call.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return facts;
  // These flags describe the file only until format is overwritten below with the layout wanted
  // for the output, so they must be read first.
  facts.colour = image.format & PNG_FORMAT_FLAG_COLOR;
  facts.alpha = image.format & PNG_FORMAT_FLAG_ALPHA;
  facts.palette = image.format & PNG_FORMAT_FLAG_COLORMAP;
  image.format = PNG_FORMAT_RGBA;
  facts.image.channels = 4;
  facts.image.pixels.resize(PNG_IMAGE_SIZE(image));
  // A stride of 0 means tightly packed rows. If decoding fails the buffer is emptied, so that
  // half-read pixels are never compared.
  if (!png_image_finish_read(&image, nullptr, facts.image.pixels.data(), 0, nullptr)) facts.image.pixels.clear();
  return facts;
}

// ImageMagick's reading of the composite as 8-bit RGBA.
std::vector<std::uint8_t> convert_reading(const fs::path& psd) {
  // The quotes keep the shell from interpreting blanks or the [0] suffix, so the path itself must
  // not contain a single quote. 16-bit documents are reduced to 8 bits, which makes their size
  // comparable. A failed command gives too few bytes, and the callers check the size before using
  // the result.
  std::string command = "/usr/bin/convert '" + psd.string() + "[0]' -depth 8 rgba:-";
  std::vector<std::uint8_t> out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  std::uint8_t buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.insert(out.end(), buffer, buffer + n);
  ::pclose(pipe);
  return out;
}

// Largest difference of the colour channels (and alpha when both have it).
int largest_difference(const Decoded& ours, const std::vector<std::uint8_t>& rgba, bool with_alpha) {
  int worst = 0;
  // 256 is more than two 8-bit samples can differ by, so a different pixel count fails every
  // tolerance.
  if (ours.pixels.size() / ours.channels != rgba.size() / 4) return 256;
  for (std::size_t px = 0; px < rgba.size() / 4; ++px)
    for (unsigned c = 0; c < (with_alpha ? 4u : 3u); ++c)
      worst = std::max(worst, std::abs(int(ours.pixels[px * ours.channels + c]) - int(rgba[px * 4 + c])));
  return worst;
}

// Fills one channel row by row. Samples are 16 bits wide for every depth, so fixtures of 8-bit
// documents have to keep their values at 255 or below themselves.
std::vector<std::uint16_t> plane(const std::function<std::uint16_t(std::uint32_t x, std::uint32_t y)>& value) {
  std::vector<std::uint16_t> out(W * H);
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x) out[y * W + x] = value(x, y);
  return out;
}

// Red changes only along x, green only along y and blue alternates like a chessboard, so swapped
// channels, transposed axes or a shifted row all change the pixels. The flag selects between raw
// and run-length stored data with the same picture.
PsdSpec rgb(bool rle) {
  PsdSpec s;
  s.width = W, s.height = H, s.rle = rle;
  s.planes = {plane([](auto x, auto) { return x * 20; }), plane([](auto, auto y) { return y * 40; }),
              plane([](auto x, auto y) { return (x + y) % 2 ? 200 : 30; })};
  return s;
}

// Left half opaque blue, right half red at alpha 128, stored matted
// against white as Photoshop writes it; the layer count is negative.
PsdSpec half_transparent_red() {
  PsdSpec s;
  s.width = W, s.height = H, s.layer_count = -1;
  s.planes = {plane([](auto x, auto) { return x < W / 2 ? 0 : 255; }), plane([](auto, auto) { return 0; }),
              plane([](auto x, auto) { return x < W / 2 ? 255 : 0; }),
              plane([](auto x, auto) { return x < W / 2 ? 255 : 128; })};
  // The planes above hold the plain colours and must be complete before this call turns them into
  // the stored form. Green in the right half goes from 0 to about 127, since 127/255 of white
  // shows through alpha 128.
  pelnara::test::matte_against_white(s, 3);
  return s;
}

PsdSpec grey() {
  PsdSpec s;
  s.mode = 1, s.width = W, s.height = H;
  s.planes = {plane([](auto x, auto y) { return x * 20 + y; })};
  return s;
}

PsdSpec indexed() {
  PsdSpec s;
  s.mode = 2, s.width = W, s.height = H;
  s.palette.assign(768, 0);
  // The palette holds 256 reds, then 256 greens, then 256 blues, not triples. Index 21, the pixel
  // at x = 1, y = 0, is therefore red 21, green 234 and blue 10. The largest index used is 11 * 21
  // + 5 = 236.
  for (int i = 0; i < 256; ++i) s.palette[i] = i, s.palette[256 + i] = 255 - i, s.palette[512 + i] = i / 2;
  s.planes = {plane([](auto x, auto y) { return x * 21 + y; })};
  return s;
}

// Ink amounts as stored (0 is full ink).
PsdSpec cmyk() {
  PsdSpec s;
  s.mode = 4, s.width = W, s.height = H;
  // At x = 3 the stored cyan is 195, which is 60 of 255 ink. Yellow stays without ink, and black
  // has 100 of 255 in the first three columns only, so the picture has areas with and without
  // black.
  s.planes = {plane([](auto x, auto) { return 255 - x * 20; }), plane([](auto, auto y) { return 255 - y * 40; }),
              plane([](auto, auto) { return 255; }), plane([](auto x, auto) { return x < 3 ? 155 : 255; })};
  return s;
}

PsdSpec rgb16() {
  PsdSpec s;
  s.depth = 16, s.width = W, s.height = H;
  // The largest values, 11 * 5000 = 55000 and 5 * 12000 = 60000, still fit in 16 bits.
  s.planes = {plane([](auto x, auto) { return x * 5000; }), plane([](auto, auto y) { return y * 12000; }),
              plane([](auto, auto) { return 40000; })};
  return s;
}

PsdSpec grey16() {
  PsdSpec s;
  s.mode = 1, s.depth = 16, s.width = W, s.height = H;
  s.planes = {plane([](auto x, auto y) { return x * 5000 + y * 100; })};
  return s;
}

// GoogleTest builds a new fixture for each test, so no two tests share a folder. dir_ is
// initialised from temp_ and has to stay declared after it.
class Convert : public ::testing::Test {
 protected:
  pelnara::testing::TempFolder temp_;
  fs::path dir_ = temp_.path();
  void SetUp() override { fs::create_directories(dir_ / "out"); }

  fs::path write(const std::string& name, const PsdSpec& spec) {
    pelnara::testing::write_text(dir_ / name, pelnara::test::write_psd(spec));
    return dir_ / name;
  }
  Json convert(const fs::path& file, const std::string& format) {
    return convert_psd(file.string(), (dir_ / "out").string(), format);
  }
};

}  // namespace

// Parent components are kept: removing "a/.." as text could lead to another file when a is a
// symbolic link. An empty path becomes ".", and the root keeps its slash.
TEST(NormalisedPath, CollapsesSeparatorsAndDropsDotComponents) {
  const std::pair<const char*, const char*> cases[] = {
      {"/photos//set 1/./a.psd", "/photos/set 1/a.psd"},
      {"out/", "out"},
      {"./a/../b.psd", "a/../b.psd"},
      {"", "."},
      {"/", "/"},
      {".", "."},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(normalised_path(given), expected) << given;
}

TEST_F(Convert, EveryLayoutMatchesImageMagicksReadingInBothFormats) {
  struct Case {
    const char* name;
    PsdSpec spec;
    bool png_colour, png_alpha, png_palette;
  };
  // ImageMagick refuses the indexed document's header, so its pixels are
  // looked up in the palette here.
  auto palette_lookup = [](const PsdSpec& spec) {
    std::vector<std::uint8_t> out;
    for (auto index : spec.planes[0])
      out.insert(out.end(), {std::uint8_t(spec.palette[index]), std::uint8_t(spec.palette[256 + index]),
                             std::uint8_t(spec.palette[512 + index]), 255});
    return out;
  };
  // The flags describe the PNG's own layout: 8-bit grey stays grey and an indexed document keeps a
  // palette, while 16-bit grey comes out as colour with alpha.
  const Case cases[] = {
      {"rgb_raw", rgb(false), true, false, false}, {"rgb_rle", rgb(true), true, false, false},
      {"grey", grey(), false, false, false},       {"indexed", indexed(), true, false, true},
      {"cmyk", cmyk(), true, false, false},        {"rgb16", rgb16(), true, false, false},
      {"grey16", grey16(), true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto psd = write(std::string(c.name) + ".psd", c.spec);
    auto magick = c.spec.mode == 2 ? palette_lookup(c.spec) : convert_reading(psd);
    // Stops here if ImageMagick is absent or refuses the document, so that isn't mistaken for a
    // wrong conversion.
    ASSERT_EQ(magick.size(), W * H * 4);

    Json jpeg = convert(psd, "jpg");
    ASSERT_EQ(jpeg["status"], "success") << jpeg.dump();
    auto jpeg_facts = read_jpeg(dir_ / "out" / (std::string(c.name) + ".jpg"));
    EXPECT_EQ(jpeg_facts.components, 3);
    // Quality 100: every quantiser is 1, so only rounding in the colour
    // transform separates the JPEG from the source.
    EXPECT_LE(largest_difference(jpeg_facts.image, magick, false), 3);

    Json png = convert(psd, "png");
    ASSERT_EQ(png["status"], "success") << png.dump();
    auto png_facts = read_png(dir_ / "out" / (std::string(c.name) + ".png"));
    EXPECT_EQ(png_facts.colour, c.png_colour);
    EXPECT_EQ(png_facts.alpha, c.png_alpha);
    EXPECT_EQ(png_facts.palette, c.png_palette);
    // PNG is lossless, so the tolerance of 1 only leaves room for rounding when samples or colours
    // are converted, tighter than the 3 allowed for JPEG.
    EXPECT_LE(largest_difference(png_facts.image, magick, false), 1);
  }
}

TEST_F(Convert, TransparencyIsLaidOverWhiteInJpegAndKeptInPng) {
  auto psd = write("red.psd", half_transparent_red());
  ASSERT_EQ(convert(psd, "jpg")["status"], "success");
  ASSERT_EQ(convert(psd, "png")["status"], "success");

  auto jpeg = read_jpeg(dir_ / "out" / "red.jpg").image;
  auto at = [&](const Decoded& d, std::uint32_t x, std::uint32_t y, unsigned c) {
    return int(d.pixels[(y * W + x) * d.channels + c]);
  };
  // Red at alpha 128 over white keeps red at 255, and green and blue become 255 * 127 / 255 = 127.
  // The margin of 2 covers JPEG rounding. Column W - 2 lies in the right half and column 1 in the
  // opaque left half.
  EXPECT_NEAR(at(jpeg, W - 2, 2, 0), 255, 2);
  EXPECT_NEAR(at(jpeg, W - 2, 2, 1), 127, 2);
  EXPECT_NEAR(at(jpeg, W - 2, 2, 2), 127, 2);
  EXPECT_NEAR(at(jpeg, 1, 2, 2), 255, 2);
  EXPECT_NEAR(at(jpeg, 1, 2, 0), 0, 2);

  auto png = read_png(dir_ / "out" / "red.png");
  EXPECT_TRUE(png.alpha);
  EXPECT_EQ(at(png.image, W - 2, 2, 3), 128);
  // The white matte has to be taken out again for the PNG: green is stored as about 127 but must
  // return to 0, because a viewer will apply the alpha itself. Leaving the matte in would show a
  // pale fringe.
  EXPECT_NEAR(at(png.image, W - 2, 2, 0), 255, 1);
  EXPECT_NEAR(at(png.image, W - 2, 2, 1), 0, 1);
  EXPECT_EQ(at(png.image, 1, 2, 3), 255);
  // ImageMagick reads the same alpha from the document.
  auto magick = convert_reading(psd);
  ASSERT_EQ(magick.size(), W * H * 4);
  EXPECT_EQ(magick[(2 * W + W - 2) * 4 + 3], 128);
}

TEST_F(Convert, JpegIsQuality100WithoutSubsamplingWithOptimisedTablesAndTheDocumentsDensity) {
  auto spec = rgb(true);
  spec.dpi = 300;
  auto psd = write("sheet.psd", spec);
  Json result = convert(psd, "jpg");
  ASSERT_EQ(result["status"], "success") << result.dump();
  EXPECT_EQ(result["dpi"], Json::array({300.0, 300.0}));
  auto facts = read_jpeg(dir_ / "out" / "sheet.jpg");
  EXPECT_EQ(facts.h_samp, (std::array<int, 3>{1, 1, 1}));
  EXPECT_EQ(facts.v_samp, (std::array<int, 3>{1, 1, 1}));
  EXPECT_FALSE(facts.progressive);
  // Asserted before the check below, which would also succeed on an empty list.
  ASSERT_EQ(facts.quant_values.size(), 128u);
  EXPECT_TRUE(std::all_of(facts.quant_values.begin(), facts.quant_values.end(), [](int q) { return q == 1; }));
  EXPECT_FALSE(facts.standard_huffman);
  EXPECT_EQ(facts.density_unit, 1);
  EXPECT_EQ(facts.x_density, 300);
  EXPECT_EQ(facts.y_density, 300);

  ASSERT_EQ(convert(psd, "png")["status"], "success");
  auto png = read_png(dir_ / "out" / "sheet.png");
  ASSERT_TRUE(png.pixels_per_metre);
  // PNG counts pixels per metre: 300 / 0.0254 = 11811.02, rounded to 11811.
  EXPECT_EQ((*png.pixels_per_metre)[0], 11811u);
  EXPECT_EQ((*png.pixels_per_metre)[1], 11811u);

  // Without a recorded resolution nothing is reported or written.
  Json plain = convert(write("plain.psd", rgb(true)), "jpg");
  EXPECT_TRUE(plain["dpi"].is_null());
  // Unit 0 in a JPEG means that the density values give just an aspect ratio, not a resolution.
  EXPECT_EQ(read_jpeg(dir_ / "out" / "plain.jpg").density_unit, 0);
}

TEST_F(Convert, TheRecordHoldsItsMembersInOrderWithNormalisedPaths) {
  auto psd = write("a.b.psd", rgb(false));
  // The format is trimmed and lower-cased, and "jpeg" still gives a file ending in .jpg. Only the
  // last suffix of a.b.psd is replaced. Both paths are reported in normalised form, not as they
  // were passed.
  Json result = convert_psd(dir_.string() + "//./a.b.psd", dir_.string() + "/out//", " JPEG ");
  std::vector<std::string> members;
  for (const auto& [key, value] : result.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"status", "file", "output", "message", "width", "height", "dpi"}));
  EXPECT_EQ(result["status"], "success");
  EXPECT_EQ(result["file"], psd.string());
  EXPECT_EQ(result["output"], (dir_ / "out" / "a.b.jpg").string());
  EXPECT_EQ(result["message"], "Conversion successful");
  EXPECT_EQ(result["width"], W);
  EXPECT_EQ(result["height"], H);
  EXPECT_TRUE(result["dpi"].is_null());
}

TEST_F(Convert, InputChecksComeInOrderAndLeaveNoOutputFolder) {
  pelnara::testing::write_text(dir_ / "real.psd", pelnara::test::write_psd(rgb(false)));
  pelnara::testing::write_text(dir_ / "a.PSD", pelnara::test::write_psd(rgb(false)));
  // These three hold valid documents, so their refusal rests on the name alone. A file called just
  // .psd has a stem and no extension.
  for (const char* name : {"a.psb", "a.jpg", ".psd"})
    pelnara::testing::write_text(dir_ / name, pelnara::test::write_psd(rgb(false)));
  pelnara::testing::write_text(dir_ / "fake.psd", "not a document");
  fs::create_directories(dir_ / "x.psd");
  const std::string d = dir_.string();
  struct Case {
    std::string file, format, message;
  };
  // The first three cases also ask for an unsupported format, yet the message is about the path,
  // which shows that path checks run before the format check. The last passes both and fails on
  // its contents.
  const Case cases[] = {
      {d + "/missing.psd", "gif", "FileNotFoundError: PSD file not found: " + d + "/missing.psd"},
      {d + "/x.psd", "gif", "ValueError: Input path is not a file: " + d + "/x.psd"},
      {d + "/a.psb", "gif", "ValueError: Input is not a PSD file: " + d + "/a.psb"},
      {d + "/a.jpg", "jpg", "ValueError: Input is not a PSD file: " + d + "/a.jpg"},
      {d + "/.psd", "jpg", "ValueError: Input is not a PSD file: " + d + "/.psd"},
      {d + "/real.psd", " GIF ",
       "ValueError: Unsupported output format: gif. Supported formats: {'jpg', 'jpeg', 'png'}"},
      {d + "/fake.psd", "jpg", "ValueError: Not a PSD file: too short for a header"},
  };
  for (const auto& c : cases) {
    Json result = convert_psd(c.file, d + "/never", c.format);
    EXPECT_EQ(result["status"], "error") << c.file;
    EXPECT_EQ(result["message"], c.message);
    EXPECT_TRUE(result["output"].is_null());
    EXPECT_TRUE(result["width"].is_null());
  }
  // Even the case that fails while the document is read leaves no folder, so the output folder may
  // only be created after that point.
  EXPECT_FALSE(fs::exists(dir_ / "never"));

  Json upper = convert_psd(d + "/a.PSD", d + "/made/here", " PNG ");
  EXPECT_EQ(upper["status"], "success") << upper.dump();
  EXPECT_TRUE(fs::is_regular_file(dir_ / "made" / "here" / "a.png"));
}

TEST_F(Convert, AWriteFailureKeepsTheSizeAndReportsTheSystemsText) {
  auto psd = write("a.psd", rgb(true));
  // A regular file stands where a parent folder is needed, so creating the inner folder fails even
  // for a privileged user. By then the document has been read, which is why width and height are
  // still reported.
  pelnara::testing::write_text(dir_ / "blocked", "a file where the folder should be");
  Json result = convert_psd(psd.string(), (dir_ / "blocked" / "inner").string(), "jpg");
  EXPECT_EQ(result["status"], "error");
  EXPECT_EQ(result["width"], W);
  EXPECT_EQ(result["height"], H);
  EXPECT_TRUE(result["output"].is_null());
  // Only the prefix is compared, because the rest is the system's own wording.
  EXPECT_EQ(result["message"].get<std::string>().rfind("OSError: ", 0), 0u) << result["message"];
}

TEST_F(Convert, AnExistingOutputIsReplaced) {
  pelnara::testing::write_text(dir_ / "out" / "a.jpg", "old");
  ASSERT_EQ(convert(write("a.psd", rgb(true)), "jpeg")["status"], "success");
  // A JPEG starts with the marker FF D8 followed by the FF of the next marker, so these bytes show
  // that the old text is gone.
  EXPECT_EQ(pelnara::testing::read_text(dir_ / "out" / "a.jpg").substr(0, 3), "\xFF\xD8\xFF");
}
