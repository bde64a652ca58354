/*
 * Compares JPEGs encoded on several threads with the one-thread encode of the same picture.
 * encoded() runs the encoder into a temporary file and returns its bytes, decode() reads them back
 * with libjpeg into pixels and header facts, and restart_markers() scans the raw stream. A feed
 * remembers which row it is on, so each encode needs a fresh one. photo_rows() makes the same
 * picture each time for a given width, which is what allows pixels to be compared exactly.
 */
#include "pelnara/base/image_encoders.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace pelnara::base {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Photo-like rows: smooth gradients with grain, so every table is used.
RowFeed photo_rows(std::uint32_t width) {
  // The counter is shared, so a copied feed carries on from the same row instead of starting again
  // at the top.
  auto y = std::make_shared<std::uint32_t>(0);
  return [y, width](std::span<std::uint8_t> out) -> Result<void> {
    // The grain is seeded from the row number alone, so a row comes out the same however the
    // encoder divides its work.
    std::uint32_t seed = *y * 2654435761u;
    for (std::uint32_t x = 0; x < width; ++x) {
      seed = seed * 1103515245u + 12345u;
      // Grain runs from -20 to 20 and is scaled per channel below: half for red, whole for green,
      // one and a half times for blue. The clamp stops it from wrapping around at 0 and 255.
      const int grain = static_cast<int>((seed >> 16) % 41) - 20;
      const int base[3] = {static_cast<int>(x * 255 / (width + 1)), static_cast<int>(*y % 256), 128};
      for (int c = 0; c < 3; ++c)
        out[x * 3 + c] = static_cast<std::uint8_t>(std::clamp(base[c] + grain * (c + 1) / 2, 0, 255));
    }
    ++*y;
    return {};
  };
}

std::string encoded(std::uint32_t width, std::uint32_t height, const JpegSettings& settings, RowFeed rows = {}) {
  std::unique_ptr<std::FILE, FileCloser> file(std::tmpfile());
  auto written = encode_jpeg(width, height, rows ? rows : photo_rows(width), settings, fileno(file.get()));
  EXPECT_TRUE(written) << written.error();
  std::string bytes;
  std::rewind(file.get());
  char chunk[65536];
  // The count from fread is passed to append because JPEG data holds zero bytes, which would end a
  // C string early.
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0;) bytes.append(chunk, n);
  return bytes;
}

struct Decoded {
  std::vector<std::uint8_t> rgb;
  long warnings = 0;
  bool progressive = false;
  unsigned restart_interval = 0;
  int sampling[3][2] = {};
  bool all_ones_quant = true;
  int density_unit = -1;
  int x_density = 0;
};

Decoded decode(const std::string& bytes) {
  Decoded d;
  jpeg_decompress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  // libjpeg gives recoverable corruption a negative level. Counting it here lets a test see damage
  // that still decodes, and drops trace messages without printing.
  err.emit_message = [](j_common_ptr info, int level) {
    if (level < 0) ++info->err->num_warnings;
  };
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&c, TRUE);
  d.progressive = c.progressive_mode;
  d.restart_interval = c.restart_interval;
  for (int i = 0; i < 3; ++i)
    d.sampling[i][0] = c.comp_info[i].h_samp_factor, d.sampling[i][1] = c.comp_info[i].v_samp_factor;
  // Quality 100 scales each of libjpeg's standard divisors down to 1, so a single other value in
  // either table shows that the quality was not carried over.
  for (int t = 0; t < 2; ++t)
    for (int k = 0; k < 64; ++k) d.all_ones_quant = d.all_ones_quant && c.quant_tbl_ptrs[t]->quantval[k] == 1;
  d.density_unit = c.density_unit;
  d.x_density = c.X_density;
  c.out_color_space = JCS_RGB;
  jpeg_start_decompress(&c);
  const std::size_t stride = static_cast<std::size_t>(c.output_width) * 3;
  d.rgb.resize(stride * c.output_height);
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = d.rgb.data() + stride * c.output_scanline;
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  // Read after jpeg_finish_decompress, so that a complaint about the end of the stream is counted
  // too.
  d.warnings = err.num_warnings;
  jpeg_destroy_decompress(&c);
  return d;
}

// The restart markers' numbers in file order (all of them come after the scan header).
std::vector<int> restart_markers(const std::string& b) {
  std::vector<int> out;
  // Inside scan data a 0xFF byte is followed by a stuffed zero, so it cannot pass for a marker.
  // The mask accepts 0xD0 to 0xD7 and leaves out 0xD9, the end of the image.
  for (std::size_t i = 0; i + 1 < b.size(); ++i)
    if (static_cast<unsigned char>(b[i]) == 0xFF && (static_cast<unsigned char>(b[i + 1]) & 0xF8) == 0xD0)
      out.push_back(static_cast<unsigned char>(b[i + 1]) - 0xD0);
  return out;
}

TEST(JpegStripes, DecodeToTheOneThreadPixelsAsOneBaselineScanWithARestartPerMcuRow) {
  struct Case {
    std::uint32_t width, height;
    // 37 x 5 has a single row of blocks for three threads, and 640 x 192 divides evenly into
    // blocks both ways.
    unsigned threads;
  } cases[] = {{1000, 700, 4}, {1000, 700, 8}, {37, 5, 3}, {1, 130, 2}, {640, 192, 2}, {517, 1203, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " on " + std::to_string(c.threads));
    JpegSettings one;
    one.quality = 100, one.optimize_coding = true;
    JpegSettings many = one;
    many.threads = c.threads;
    const std::string single = encoded(c.width, c.height, one);
    const std::string striped = encoded(c.width, c.height, many);
    const Decoded a = decode(single);
    const Decoded b = decode(striped);
    EXPECT_EQ(b.rgb, a.rgb);
    EXPECT_EQ(b.warnings, 0);
    EXPECT_FALSE(b.progressive);
    EXPECT_EQ(striped.substr(0, 2), "\xFF\xD8");
    EXPECT_NE(striped.find("\xFF\xC0"), std::string::npos) << "a baseline frame";
    // With 1 x 1 sampling an MCU is 8 x 8 pixels, so a width of 1000 gives an interval of 125, one
    // full row.
    EXPECT_EQ(b.restart_interval, (c.width + 7) / 8);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(b.sampling[i][0] * 10 + b.sampling[i][1], 11);
    EXPECT_TRUE(b.all_ones_quant);
    const auto markers = restart_markers(striped);
    // Markers stand between MCU rows, with none after the last: a height of 700 makes 88 rows and
    // 87 markers, numbered 0 to 7 over and over.
    ASSERT_EQ(markers.size(), (c.height + 7) / 8 - 1);
    for (std::size_t i = 0; i < markers.size(); ++i) ASSERT_EQ(markers[i], static_cast<int>(i % 8)) << i;
  }
}

TEST(JpegStripes, TablesAreOptimisedFromTheWholeImageAndTheDensityIsWritten) {
  JpegSettings standard;
  standard.quality = 100;
  JpegSettings optimised = standard;
  optimised.optimize_coding = true;
  JpegSettings striped = optimised;
  striped.density = psd::Resolution{300, 300};
  striped.threads = 4;
  const std::string plain = encoded(800, 600, standard);
  const std::string single = encoded(800, 600, optimised);
  const std::string ours = encoded(800, 600, striped);
  EXPECT_LT(ours.size(), plain.size()) << "restart markers cost less than optimised tables save";
  // 600 lines make 75 MCU rows and so 74 markers, 148 bytes. Padding before each marker and DC
  // prediction starting afresh after it cost a little more.
  EXPECT_LT(static_cast<double>(ours.size()), single.size() * 1.01) << "as small as the one-thread encode, nearly";
  const Decoded d = decode(ours);
  EXPECT_EQ(d.density_unit, 1);
  EXPECT_EQ(d.x_density, 300);
}

TEST(JpegStripes, AFeedErrorEndsTheEncodeWithItsText) {
  auto rows = photo_rows(300);
  int calls = 0;
  RowFeed failing = [&](std::span<std::uint8_t> out) -> Result<void> {
    // Row 200 of 400 fails, well after encoding has begun, and the feed's own text must come back
    // unchanged.
    if (++calls == 200) return fail("Corrupt row data");
    return rows(out);
  };
  JpegSettings settings;
  settings.quality = 100, settings.optimize_coding = true, settings.threads = 4;
  std::unique_ptr<std::FILE, FileCloser> file(std::tmpfile());
  auto written = encode_jpeg(300, 400, failing, settings, fileno(file.get()));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Corrupt row data");
}

}  // namespace
}  // namespace pelnara::base
