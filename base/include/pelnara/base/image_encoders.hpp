// JPEG and PNG encoders fed one row at a time and writing straight to a file
// descriptor, so neither the picture nor the encoded file is held whole in
// memory. Both programs write their PSD exports through them.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "pelnara/base/psd.hpp"
#include "pelnara/base/result.hpp"

namespace pelnara::base {

// Fills `out` with the next row, top first; an error text ends the encode
// with that text.
using RowFeed = std::function<Result<void>(std::span<std::uint8_t> out)>;

struct JpegSettings {
  int quality = 95;
  // Huffman tables built from the image's statistics (libjpeg then buffers
  // the whole image's coefficients) instead of the standard ones.
  bool optimize_coding = false;
  // With optimised tables and more than one thread: horizontal stripes coded
  // on that many threads and joined by a restart marker before every MCU row,
  // still one baseline scan that decodes to the same pixels as on one thread.
  unsigned threads = 1;
  // Written as the JFIF density in dots per inch; none: 1:1 pixel aspect, no unit.
  std::optional<psd::Resolution> density;
};

// Baseline JPEG of 8-bit RGB rows: the standard quantisation tables scaled
// to the quality, no chroma subsampling, a JFIF header. The error is the
// encoder's, the feed's or the write's text.
Result<void> encode_jpeg(std::uint32_t width, std::uint32_t height, const RowFeed& rgb_rows,
                         const JpegSettings& settings, int fd);

enum class PngLayout { grey, grey_alpha, rgb, rgba, palette };

struct PngSettings {
  PngLayout layout = PngLayout::rgba;
  std::span<const std::uint8_t> palette;           // palette: RGB triples
  std::optional<std::uint16_t> transparent_index;  // palette: the entry written with alpha 0
  int compression_level = -1;                      // zlib's 0..9; -1 the encoder's default
  // Written as pHYs in pixels per metre.
  std::optional<psd::Resolution> density;
};

// 8-bit PNG of rows in the layout's samples (palette: one index per pixel)
// with the encoder's adaptive filtering.
Result<void> encode_png(std::uint32_t width, std::uint32_t height, const RowFeed& rows, const PngSettings& settings,
                        int fd);

// Bytes per row of that layout.
std::size_t png_row_bytes(std::uint32_t width, PngLayout layout);

}  // namespace pelnara::base
