// JPEG (libjpeg-turbo) and PNG (libpng) decoding to 8-bit rows. Only the
// mechanics live here; each caller keeps its policy (size limit, scale,
// which colour types it takes) in the callbacks it passes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "pelnara/base/result.hpp"

namespace pelnara::base {

// Refuses a decode of width x height at bytes_per_pixel that would exceed
// `limit` bytes (or is empty) before anything is allocated.
Result<> check_decode_size(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel,
                           std::uint64_t limit);

// Where the decoder writes its rows: `data` holds `height` rows of `stride`
// bytes, each at least width * channels.
struct RowsBuffer {
  std::uint8_t* data;
  std::size_t stride;
};
using RowsAllocator = std::function<RowsBuffer(int width, int height, int channels)>;

enum class JpegColour { grey, rgb, cmyk };

struct JpegHeader {
  std::uint32_t width;
  std::uint32_t height;
  // The colour the rows come out in: grey (1 channel), RGB (3) or CMYK (4).
  JpegColour colour;
  int channels;
};

struct JpegDecodeResult {
  JpegHeader header;
  int width;  // after scaling
  int height;
  // Adobe files store CMYK inverted.
  bool adobe_marker;
};

struct JpegDecoding {
  // Decoded pixels beyond this many bytes are refused before the decode.
  std::uint64_t decoded_bytes_limit;
  // The DCT scale n/8 (n in 1..8) for an image of this stored size.
  std::function<unsigned(std::uint32_t width, std::uint32_t height)> scale_of;
};

// The header alone: nothing is decoded or allocated for the pixels, so a
// caller can refuse a size before it decodes by any means.
Result<JpegHeader> read_jpeg_header(std::FILE* file);

// Reads the header, refuses an image over the limit, then decodes at the
// chosen scale into the rows `allocate` gives for the scaled size.
Result<JpegDecodeResult> decode_jpeg(std::FILE* file, const JpegDecoding& decoding, const RowsAllocator& allocate);

struct PngHeader {
  std::uint32_t width;
  std::uint32_t height;
  int color_type;  // PNG_COLOR_TYPE_*
  int bit_depth;
  bool has_transparency;  // an alpha channel or a tRNS chunk
};

struct PngDecoding {
  // A tRNS chunk becomes an alpha channel for every colour type; otherwise
  // only a palette's does.
  bool transparency_as_alpha = true;
  // Called after the header is read, before any transform: the caller's
  // refusal (colour types it does not take, a size limit).
  std::function<Result<>(const PngHeader&)> accept;
};

struct PngDecodeResult {
  PngHeader header;
  int channels;  // after the transforms
};

// The header alone, as read_jpeg_header.
Result<PngHeader> read_png_header(std::FILE* file);

// 8 bits per channel: palettes expanded to RGB, low-depth grey to 8 bits,
// 16-bit samples scaled (not cut) to 8; interlaced images read whole.
Result<PngDecodeResult> decode_png(std::FILE* file, const PngDecoding& decoding, const RowsAllocator& allocate);

}  // namespace pelnara::base
