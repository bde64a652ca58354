// Resizing of 8-bit images by a separable triangle (linear) filter whose
// support widens with the reduction, so a shrink averages every source pixel
// instead of sampling a few (no aliasing on fine detail), and an enlargement
// is plain bilinear interpolation. Works on the rows the decoders of
// image_decoders.hpp write (any stride, 1 to 4 interleaved channels).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pelnara/base/result.hpp"

namespace pelnara::base {

// Rows of `height` x `stride` bytes, each starting with width * channels samples.
struct ImageView {
  const std::uint8_t* data = nullptr;
  std::size_t stride = 0;
  int width = 0;
  int height = 0;
  int channels = 0;
};

// Rows packed without padding: stride width * channels.
struct Image {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<std::uint8_t> pixels;

  ImageView view() const;
};

// `source` resized to exactly width x height, whatever the proportions.
// Fails on an empty size, a side over 1048576 pixels, or a channel count
// outside 1..4.
Result<Image> resize_triangle(const ImageView& source, int width, int height);

}  // namespace pelnara::base
