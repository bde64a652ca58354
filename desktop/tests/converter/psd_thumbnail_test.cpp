/*
 * Checks the preview that psd_thumbnail makes of a PSD file: a square JPEG wrapped in a base64
 * data URL. A test builds a document with PsdSpec, writes it through the fixture's temporary
 * folder and passes the path on. On success decode_url unpacks the URL into a Decoded, whose
 * pixels expect_colour samples; on failure the error text is compared. Size, colour, JPEG settings
 * and the decoding limit are covered this way.
 */
#include "converter/psd_thumbnail.hpp"

#include <array>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <jpeglib.h>
#include "pelnara/testing/temp_folder.hpp"

#include "pelnara/base/base64.hpp"
#include "pelnara/base/psd.hpp"
#include "psd_test_writer.hpp"

namespace pelnara::converter {
namespace {

constexpr const char* kPrefix = "data:image/jpeg;base64,";

// Holds the picture as three bytes per pixel, rows packed without padding, together with the
// settings that reveal how it was encoded. Everything stays zero or empty if the base64 text could
// not be decoded.
struct Decoded {
  int width = 0, height = 0, components = 0;
  int luma_dc_quant = 0;
  std::array<int, 3> h_sampling{};
  std::vector<std::uint8_t> rgb;
  // The caller keeps x and y inside the picture; the row offset is widened before multiplying.
  std::array<int, 3> at(int x, int y) const {
    const std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

// The data URL's JPEG, decoded with its quantisation and sampling read back.
Decoded decode_url(const std::string& url) {
  Decoded d;
  // A function that returns a value cannot use the ASSERT macros, so failures are recorded with
  // EXPECT and the undecodable case returns early below.
  EXPECT_EQ(url.rfind(kPrefix, 0), 0u);
  auto bytes = base::base64_decode(url.substr(std::string(kPrefix).size()));
  EXPECT_TRUE(bytes) << bytes.error();
  if (!bytes) return d;
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes->data(), bytes->size());
  jpeg_read_header(&cinfo, TRUE);
  // The quantisation tables are available once the header has been read. The first step of table 0
  // is enough to tell the quality.
  d.luma_dc_quant = cinfo.quant_tbl_ptrs[0]->quantval[0];
  // Bounded by both the array and the file, so a greyscale JPEG leaves the other two factors at 0
  // and fails the comparison with 1, 1, 1.
  for (int c = 0; c < 3 && c < cinfo.num_components; ++c) d.h_sampling[c] = cinfo.comp_info[c].h_samp_factor;
  // Has to stand between reading the header, which sets a default, and starting decompression,
  // which fixes the output layout. The three-byte rows below depend on it.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  d.width = static_cast<int>(cinfo.output_width);
  d.height = static_cast<int>(cinfo.output_height);
  d.components = cinfo.out_color_components;
  d.rgb.resize(static_cast<std::size_t>(d.width) * d.height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = d.rgb.data() + static_cast<std::size_t>(cinfo.output_scanline) * d.width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return d;
}

// Six levels either way leave room for JPEG loss and resampling, yet still separate the colours
// under test.
void expect_colour(const Decoded& d, int x, int y, std::array<int, 3> colour) {
  const auto got = d.at(x, y);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], colour[c], 6) << "at " << x << "," << y << " channel " << c;
}

class PsdThumbnail : public ::testing::Test {
 protected:
  testing::TempFolder dir_;
  std::string write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_.path() / name, std::ios::binary) << bytes;
    return dir_.str(name);
  }
};

TEST_F(PsdThumbnail, WideDocumentIsSqueezedToA200SquareWithTheColourUnderItsTransparency) {
  // 400 x 100 with transparency: an opaque green quarter, then red stored
  // under alpha 0, then red at half alpha (stored matted on white).
  test::PsdSpec spec;
  spec.width = 400, spec.height = 100, spec.layer_count = -1;
  spec.planes.assign(4, std::vector<std::uint16_t>(400 * 100));
  for (std::uint32_t y = 0; y < 100; ++y)
    for (std::uint32_t x = 0; x < 400; ++x) {
      const std::size_t i = y * 400 + x;
      const bool green = x < 100;
      spec.planes[0][i] = green ? 0 : 255;
      spec.planes[1][i] = green ? 200 : 0;
      spec.planes[2][i] = 0;
      spec.planes[3][i] = green ? 255 : x < 250 ? 0 : 128;
    }
  // Matting turns the pixels with alpha 0 white, so the red beneath them is written back
  // afterwards. In the opposite order it would be lost and the test could not tell stored colour
  // from white.
  test::matte_against_white(spec, 3);
  for (std::uint32_t y = 0; y < 100; ++y)
    for (std::uint32_t x = 100; x < 250; ++x)
      spec.planes[0][y * 400 + x] = 255, spec.planes[1][y * 400 + x] = 0, spec.planes[2][y * 400 + x] = 0;
  auto url = psd_thumbnail(write("wide.psd", test::write_psd(spec)));
  ASSERT_TRUE(url) << url.error();
  const Decoded d = decode_url(*url);
  EXPECT_EQ(d.width, kPsdPreviewSide);
  EXPECT_EQ(d.height, kPsdPreviewSide);
  // Width is halved and height doubled, so the borders at 100 and 250 land on columns 50 and 125,
  // well away from the sampled 20, 90 and 180. Rows near the top and bottom show that the picture
  // fills the square without bars.
  for (int y : {5, 100, 194}) {
    expect_colour(d, 20, y, {0, 200, 0});
    expect_colour(d, 90, y, {255, 0, 0});   // alpha 0: stored red, not white
    expect_colour(d, 180, y, {255, 0, 0});  // half alpha: the colour, not (255,127,127)
  }
  // Quality 75 scales the standard luminance DC step 16 to 8; no subsampling.
  EXPECT_EQ(d.luma_dc_quant, 8);
  EXPECT_EQ(d.h_sampling, (std::array<int, 3>{1, 1, 1}));
}

TEST_F(PsdThumbnail, EveryLayoutOfTheReaderPreviewsInRgb) {
  struct Case {
    const char* name;
    std::uint16_t mode, depth;
    // The 16-bit value 32896 is 128 * 257, so it reduces to exactly 128 in 8 bits.
    std::vector<std::uint16_t> samples;  // one per plane, the whole plane of that value
    std::array<int, 3> colour;
  } cases[] = {
      {"grey", 1, 8, {90}, {90, 90, 90}},
      {"rgb16", 3, 16, {65535, 32896, 0}, {255, 128, 0}},
      {"cmyk", 4, 8, {255, 255, 0, 255}, {255, 255, 0}},  // stored inverted: full yellow ink only
  };
  for (const auto& c : cases) {
    test::PsdSpec spec;
    // A tall document this time, which has to be stretched across to reach the square.
    spec.mode = c.mode, spec.depth = c.depth, spec.width = 30, spec.height = 70;
    for (auto v : c.samples) spec.planes.emplace_back(30 * 70, v);
    auto url = psd_thumbnail(write(std::string(c.name) + ".psd", test::write_psd(spec)));
    ASSERT_TRUE(url) << c.name << ": " << url.error();
    const Decoded d = decode_url(*url);
    ASSERT_EQ(d.width, kPsdPreviewSide) << c.name;
    // The whole document has one colour, so a single pixel in the middle is enough.
    expect_colour(d, 100, 100, c.colour);
  }
}

TEST_F(PsdThumbnail, RefusesWithTheTextOfWhatFailed) {
  // Over the limit from the header alone: refused with the limit's text.
  test::PsdSpec spec;
  spec.width = 40, spec.height = 30;
  spec.planes.assign(3, std::vector<std::uint16_t>(40 * 30, 7));
  const std::string doc = write("doc.psd", test::write_psd(spec));
  // The limit counts four bytes per pixel even though this document has three planes: 40 * 30 * 4
  // = 4800. It is inclusive, so 4800 passes and 4799 is refused.
  const std::uint64_t decoded = 40 * 30 * 4;
  EXPECT_TRUE(psd_thumbnail(doc, decoded));
  auto over = psd_thumbnail(doc, decoded - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "image of 40 x 30 exceeds the decoding limit");

  auto missing = psd_thumbnail(dir_.str("none.psd"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();

  // Not a PSD, and a PSD cut short inside its image data: the reader's text.
  const std::string whole = test::write_psd(spec);
  // The shortened copy keeps an intact header and loses its last ten bytes, so only the image data
  // can give it away.
  for (const std::string& bytes : {std::string("GIF89a not a document"), whole.substr(0, whole.size() - 10)}) {
    const std::vector<std::uint8_t> raw(bytes.begin(), bytes.end());
    base::psd::MemorySource memory(raw);
    // Opening the same bytes directly supplies the expected text, so the test follows the reader's
    // wording instead of repeating it. It also shows that the cut is noticed on opening, before a
    // row is requested.
    auto expected = base::psd::CompositeReader::open(memory);
    ASSERT_FALSE(expected);
    auto got = psd_thumbnail(write("bad.psd", bytes));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), expected.error());
  }
}

}  // namespace
}  // namespace pelnara::converter
