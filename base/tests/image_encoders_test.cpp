/*
 * Encodes generated pictures with encode_jpeg and examines the bytes with libjpeg, mainly
 * comparing encodes on several threads with the one-thread result. Row feeds produce repeatable
 * pixels, encoded() turns them into a byte string through a temporary file, and decode() reads
 * back pixels and header fields. A second route works on coefficients instead of pixels:
 * symbols_of counts what they code to, and recoded_by_libjpeg writes them again as a reference for
 * the Huffman tables. A feed keeps its row position, so each encode needs a new one.
 */
#include "pelnara/base/image_encoders.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace pelnara::base {
namespace {

// std::tmpfile's file is deleted when it is closed, so this also cleans up the disk.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Photo-like rows: smooth gradients with grain, so every table is used.
RowFeed photo_rows(std::uint32_t width) {
  // The counter is shared because a RowFeed can be copied: all copies advance the same row, and a
  // used feed does not start again at the top.
  auto y = std::make_shared<std::uint32_t>(0);
  return [y, width](std::span<std::uint8_t> out) -> Result<void> {
    // Seeding from the row number makes the noise repeatable, so two feeds of the same width give
    // equal pixels and separate encodes can be compared.
    std::uint32_t seed = *y * 2654435761u;
    for (std::uint32_t x = 0; x < width; ++x) {
      seed = seed * 1103515245u + 12345u;
      // Grain runs from -20 to 20 and is scaled per channel below: a grain of 20 adds 10 to the
      // first, 20 to the second and 30 to the third. The clamp catches what leaves the byte range.
      const int grain = static_cast<int>((seed >> 16) % 41) - 20;
      const int base[3] = {static_cast<int>(x * 255 / (width + 1)), static_cast<int>(*y % 256), 128};
      for (int c = 0; c < 3; ++c)
        out[x * 3 + c] = static_cast<std::uint8_t>(std::clamp(base[c] + grain * (c + 1) / 2, 0, 255));
    }
    ++*y;
    return {};
  };
}

// An empty feed stands for the photo-like one. The encoder writes to the raw descriptor underneath
// the stdio stream, so the stream is rewound before the bytes are read back through it.
std::string encoded(std::uint32_t width, std::uint32_t height, const JpegSettings& settings, RowFeed rows = {}) {
  std::unique_ptr<std::FILE, FileCloser> file(std::tmpfile());
  auto written = encode_jpeg(width, height, rows ? rows : photo_rows(width), settings, fileno(file.get()));
  EXPECT_TRUE(written) << written.error();
  std::string bytes;
  std::rewind(file.get());
  char chunk[65536];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0;) bytes.append(chunk, n);
  return bytes;
}

// The defaults for the density unit and the quantisation flag are starting points for decode(): -1
// is no unit a file can hold, and true is the neutral start for a chain of ANDs.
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
  // libjpeg passes a negative level for a warning about corrupt data and others for trace
  // messages. Counting without printing lets a test demand zero warnings.
  err.emit_message = [](j_common_ptr info, int level) {
    if (level < 0) ++info->err->num_warnings;
  };
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&c, TRUE);
  d.progressive = c.progressive_mode;
  d.restart_interval = c.restart_interval;
  // Takes for granted that the file has three components, and below that it defines quantisation
  // tables 0 and 1.
  for (int i = 0; i < 3; ++i)
    d.sampling[i][0] = c.comp_info[i].h_samp_factor, d.sampling[i][1] = c.comp_info[i].v_samp_factor;
  for (int t = 0; t < 2; ++t)
    for (int k = 0; k < 64; ++k) d.all_ones_quant = d.all_ones_quant && c.quant_tbl_ptrs[t]->quantval[k] == 1;
  d.density_unit = c.density_unit;
  d.x_density = c.X_density;
  c.out_color_space = JCS_RGB;
  jpeg_start_decompress(&c);
  const std::size_t stride = static_cast<std::size_t>(c.output_width) * 3;
  d.rgb.resize(stride * c.output_height);
  while (c.output_scanline < c.output_height) {
    // Rows are read one at a time straight into their place in the result; output_scanline is the
    // index of the next row.
    JSAMPROW row = d.rgb.data() + stride * c.output_scanline;
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  d.warnings = err.num_warnings;
  jpeg_destroy_decompress(&c);
  return d;
}

// The restart markers' numbers in file order (all of them come after the scan header).
std::vector<int> restart_markers(const std::string& b) {
  std::vector<int> out;
  // Matches 0xFF followed by 0xD0 to 0xD7: the mask clears the low three bits, which hold the
  // number, so 0xD3 gives 3. Coded data cannot imitate a marker, since a 0xFF byte there is
  // followed by a stuffed zero.
  for (std::size_t i = 0; i + 1 < b.size(); ++i)
    if (static_cast<unsigned char>(b[i]) == 0xFF && (static_cast<unsigned char>(b[i + 1]) & 0xF8) == 0xD0)
      out.push_back(static_cast<unsigned char>(b[i + 1]) - 0xD0);
  return out;
}

TEST(JpegStripes, DecodeToTheOneThreadPixelsAsOneBaselineScanWithARestartPerMcuRow) {
  // The sizes include edge cases: 37x5 has a single MCU row and thus no markers, 1x130 is one
  // block wide, and 517x1203 divides evenly neither way.
  struct Case {
    std::uint32_t width, height;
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
    // The interval is counted in MCUs of 8x8 pixels: 1000 pixels make 125, and 37 make 5 with the
    // last one padded.
    EXPECT_EQ(b.restart_interval, (c.width + 7) / 8);
    // Packs both factors into one number, so 11 means 1x1, that is, no chroma subsampling.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(b.sampling[i][0] * 10 + b.sampling[i][1], 11);
    EXPECT_TRUE(b.all_ones_quant);
    const auto markers = restart_markers(striped);
    // Markers stand between MCU rows, so there is one fewer than rows: height 700 gives 88 rows
    // and 87 markers. Their numbers cycle from 0 to 7.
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
  EXPECT_LT(static_cast<double>(ours.size()), single.size() * 1.01) << "as small as the one-thread encode, nearly";
  const Decoded d = decode(ours);
  // Unit 1 is dots per inch in the JFIF header.
  EXPECT_EQ(d.density_unit, 1);
  EXPECT_EQ(d.x_density, 300);
}

// Rows of 8x8 tiles of four kinds, picked at random per tile: flat tiles of
// any level (blocks without AC coefficients, DC steps of every size), full
// range noise (the last coefficient non-zero), flat tiles with a few
// pixels off (long zero runs) and grainy gradients.
RowFeed tile_rows(std::uint32_t width) {
  auto y = std::make_shared<std::uint32_t>(0);
  return [y, width](std::span<std::uint8_t> out) -> Result<void> {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Built from the tile's position, so all 64 pixels of a tile share it; the hash further down
      // differs from pixel to pixel. The shifts fold high bits into the low ones, which choose the
      // kind of tile.
      std::uint32_t tile = ((*y / 8) * 4099 + x / 8) * 2654435761u;
      tile ^= tile >> 15;
      std::uint32_t pixel = (*y * 8191 + x) * 2246822519u;
      pixel ^= pixel >> 13;
      for (int c = 0; c < 3; ++c) {
        // XOR with 0 keeps the tile's top byte and XOR with 255 complements it, so a top byte of
        // 48 gives a channel either 48 or 207. The choice is made per channel, which gives the
        // chroma blocks varied levels too.
        const int level = static_cast<int>((tile >> (8 + 5 * c)) % 2 == 0 ? 0 : 255) ^ static_cast<int>(tile >> 24);
        int v = 0;
        switch (tile % 4) {
          case 0: v = level; break;
          case 1: v = static_cast<int>((pixel >> (8 * c)) & 0xFF); break;
          case 2: v = level + ((pixel >> (4 + c)) % 23 == 0 ? 9 : 0); break;
          default: v = static_cast<int>(x % 8 * 16 + *y % 8 * 8) + static_cast<int>((pixel >> (3 * c)) % 7);
        }
        out[x * 3 + c] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
      }
    }
    ++*y;
    return {};
  };
}

// What a file's coefficients code to: symbol counts by a plain walk over
// every block, DC differences starting again at each MCU row.
struct Symbols {
  // The first index is the table, 0 for luminance and 1 for chrominance. DC symbols are the bit
  // length of the difference, 0 to 11; AC symbols combine run * 16 with the bit length of the
  // value.
  long dc[2][12] = {};
  long ac[2][256] = {};
  long empty_blocks = 0;      // no AC coefficient
  long full_length = 0;       // the last coefficient non-zero, so no end of block
  long longest_zero_run = 0;  // before a non-zero coefficient
};

Symbols symbols_of(const std::string& bytes) {
  // Maps coding order to the natural row order in which libjpeg stores a block's coefficients.
  static constexpr int zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                     12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                     35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                     58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  // The number of bits in the magnitude: 0 gives 0, both 5 and -5 give 3.
  auto size_of = [](int v) {
    int n = 0;
    for (v = std::abs(v); v != 0; v >>= 1) ++n;
    return n;
  };
  Symbols out;
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&d, TRUE);
  // Reads the quantised coefficients without turning them into pixels, so no rounding comes
  // between the file and the counts.
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&d);
  for (int ci = 0; ci < 3; ++ci) {
    const int t = ci == 0 ? 0 : 1;
    for (JDIMENSION by = 0; by < d.comp_info[ci].height_in_blocks; ++by) {
      JBLOCKARRAY row = d.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&d), arrays[ci], by, 1, FALSE);
      // With 1x1 sampling a block row is an MCU row, and the restart marker before it sets the DC
      // prediction back to zero.
      int last_dc = 0;
      for (JDIMENSION bx = 0; bx < d.comp_info[ci].width_in_blocks; ++bx) {
        const JCOEF* block = row[0][bx];
        ++out.dc[t][size_of(block[0] - last_dc)];
        last_dc = block[0];
        int run = 0;
        bool any = false;
        for (int k = 1; k < 64; ++k) {
          const int v = block[zigzag[k]];
          if (v == 0) {
            ++run;
            continue;
          }
          out.longest_zero_run = std::max<long>(out.longest_zero_run, run);
          // Symbol 0xF0 stands for sixteen zeros. A run of 35 before the value 3 counts two of
          // them, then 3 * 16 + 2 = 50. The longest run has to be noted first, as this loop
          // reduces it.
          for (; run >= 16; run -= 16) ++out.ac[t][0xF0];
          ++out.ac[t][run * 16 + size_of(v)];
          run = 0;
          any = true;
        }
        // Zeros at the end of a block become one end-of-block symbol however many there are, with
        // no 0xF0 before it.
        if (run > 0) ++out.ac[t][0x00];
        out.empty_blocks += !any;
        out.full_length += block[63] != 0;
      }
    }
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return out;
}

// The file's coefficients coded again by libjpeg itself with optimised
// tables and a restart marker before every MCU row.
std::string recoded_by_libjpeg(const std::string& bytes) {
  jpeg_decompress_struct d{};
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  d.err = c.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_create_compress(&c);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&d, TRUE);
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&d);
  // Sets up the new file's size, sampling and quantisation tables from the old one. It also resets
  // other parameters to defaults, so the two settings below must come after it.
  jpeg_copy_critical_parameters(&d, &c);
  c.optimize_coding = TRUE;
  c.restart_in_rows = 1;
  // A null buffer makes jpeg_mem_dest allocate one, which the caller has to free. Pointer and size
  // are final after jpeg_finish_compress.
  unsigned char* data = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &data, &size);
  jpeg_write_coefficients(&c, arrays);
  // Completed before the decompressor is destroyed, because the coefficient arrays being written
  // belong to its memory.
  jpeg_finish_compress(&c);
  std::string out(reinterpret_cast<const char*>(data), size);
  std::free(data);
  jpeg_destroy_compress(&c);
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return out;
}

// From the first Huffman table on: the tables, the restart interval, the
// scan header and the coded data.
std::string from_tables(const std::string& bytes) {
  // Starting at the first table marker leaves out the headers before it, which may differ without
  // any difference in the coding.
  const auto at = bytes.find("\xFF\xC4");
  return at == std::string::npos ? std::string() : bytes.substr(at);
}

TEST(JpegStripes, HuffmanTablesAreThoseLibjpegBuildsFromTheSameCoefficients) {
  struct Case {
    const char* name;
    std::uint32_t width, height;
    unsigned threads;
    RowFeed rows;
  } cases[] = {{"tiles", 203, 300, 3, tile_rows(203)},
               {"photo", 1000, 700, 8, photo_rows(1000)},
               {"one tile column", 8, 77, 2, tile_rows(8)}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    JpegSettings settings;
    settings.quality = 100, settings.optimize_coding = true, settings.threads = c.threads;
    const std::string ours = encoded(c.width, c.height, settings, c.rows);
    const std::string reference = recoded_by_libjpeg(ours);
    // from_tables returns an empty string when it finds no table, and two empty strings would
    // compare as equal below.
    ASSERT_FALSE(from_tables(reference).empty());
    // The same tables code the same coefficients to the same bytes.
    EXPECT_TRUE(from_tables(ours) == from_tables(reference)) << "the symbol counts differ";
  }
  // The tiles hold every kind of symbol the counts must get right.
  JpegSettings settings;
  settings.quality = 100, settings.optimize_coding = true, settings.threads = 3;
  const Symbols s = symbols_of(encoded(203, 300, settings, tile_rows(203)));
  EXPECT_GT(s.empty_blocks, 0);
  EXPECT_GT(s.full_length, 0);
  EXPECT_GE(s.longest_zero_run, 32) << "runs needing more than one ZRL";
  for (int t = 0; t < 2; ++t) {
    SCOPED_TRACE(t == 0 ? "luminance" : "chrominance");
    EXPECT_GT(s.ac[t][0xF0], 0) << "ZRL";
    EXPECT_GT(s.ac[t][0x00], 0) << "end of block";
    EXPECT_GT(s.dc[t][0], 0) << "no DC change";
    // Size 11 takes a difference of at least 1024. With quantisation by one, flat luminance blocks
    // reach from -1024 for level 0 to 1016 for level 255, so neighbouring extremes differ by up to
    // 2040.
    EXPECT_GT(s.dc[t][11], 0) << "the largest DC change";
  }
}

TEST(JpegStripes, AFeedErrorEndsTheEncodeWithItsText) {
  auto rows = photo_rows(300);
  int calls = 0;
  RowFeed failing = [&](std::span<std::uint8_t> out) -> Result<void> {
    // Fails at the 200th of 400 rows, so the error comes after many rows have already been
    // accepted. Its text must reach the caller unchanged.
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
