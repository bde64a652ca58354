#include "pelnara/base/image_resample.hpp"

#include <algorithm>
#include <cmath>

namespace pelnara::base {

namespace {

// Weights sum to 1 << kWeightBits. The horizontal pass keeps kExtraBits of
// fraction in a 16-bit intermediate, so the second pass rounds only once:
// 255 << (kExtraBits + kWeightBits) still fits an int32.
constexpr int kWeightBits = 14;
constexpr int kExtraBits = 7;
// Every side, source or target, at most this: bounds the weight tables
// (about 8 bytes per source pixel of a side) whatever the proportions.
constexpr int kMaxSide = 1 << 20;

// For each output position, the first source position and the fixed-point
// weights of its window.
struct Taps {
  std::vector<int> first;
  std::vector<int> count;
  std::vector<std::int32_t> weights;  // `width` per output position
  int width = 0;
};

Taps taps_for(int in_size, int out_size) {
  const double scale = static_cast<double>(in_size) / out_size;
  const double support = std::max(scale, 1.0);  // the triangle's half-width in source pixels
  Taps taps;
  taps.width = static_cast<int>(std::ceil(support)) * 2 + 1;
  taps.first.resize(out_size);
  taps.count.resize(out_size);
  taps.weights.assign(static_cast<std::size_t>(out_size) * taps.width, 0);
  std::vector<double> w(taps.width);
  for (int out = 0; out < out_size; ++out) {
    const double center = (out + 0.5) * scale - 0.5;  // in source pixel centres
    const int lo = std::max(static_cast<int>(std::floor(center - support)) + 1, 0);
    const int hi = std::min(static_cast<int>(std::ceil(center + support)), in_size);  // exclusive
    const int n = std::min(hi - lo, taps.width);
    double sum = 0;
    for (int i = 0; i < n; ++i) {
      w[i] = std::max(0.0, 1.0 - std::abs(lo + i - center) / support);
      sum += w[i];
    }
    std::int32_t* dst = &taps.weights[static_cast<std::size_t>(out) * taps.width];
    std::int32_t total = 0;
    int largest = 0;
    for (int i = 0; i < n; ++i) {
      dst[i] = static_cast<std::int32_t>(std::lround(w[i] / sum * (1 << kWeightBits)));
      total += dst[i];
      if (dst[i] > dst[largest]) largest = i;
    }
    dst[largest] += (1 << kWeightBits) - total;  // rounding residue, so flat areas stay flat
    taps.first[out] = lo;
    taps.count[out] = n;
  }
  return taps;
}

}  // namespace

ImageView Image::view() const {
  return {pixels.data(), static_cast<std::size_t>(width) * channels, width, height, channels};
}

Result<Image> resize_triangle(const ImageView& source, int width, int height) {
  if (source.channels < 1 || source.channels > 4) return fail("Unsupported channel count for resizing");
  if (source.width < 1 || source.height < 1 || source.width > kMaxSide || source.height > kMaxSide || width < 1 ||
      height < 1 || width > kMaxSide || height > kMaxSide)
    return fail("Image size out of range for resizing");
  if (source.data == nullptr || source.stride < static_cast<std::size_t>(source.width) * source.channels)
    return fail("Image rows shorter than their width");
  const int ch = source.channels;

  // Horizontal pass, one source row at a time, into rows of `width`.
  const Taps across = taps_for(source.width, width);
  const std::size_t inter_row = static_cast<std::size_t>(width) * ch;
  std::vector<std::uint16_t> inter(inter_row * source.height);
  constexpr std::int32_t kHalfFirst = 1 << (kWeightBits - kExtraBits - 1);
  for (int y = 0; y < source.height; ++y) {
    const std::uint8_t* src = source.data + static_cast<std::size_t>(y) * source.stride;
    std::uint16_t* dst = &inter[inter_row * y];
    for (int x = 0; x < width; ++x) {
      const std::int32_t* k = &across.weights[static_cast<std::size_t>(x) * across.width];
      const std::uint8_t* s = src + static_cast<std::size_t>(across.first[x]) * ch;
      for (int c = 0; c < ch; ++c) {
        std::int32_t acc = kHalfFirst;
        for (int i = 0; i < across.count[x]; ++i) acc += s[i * ch + c] * k[i];
        dst[x * ch + c] = static_cast<std::uint16_t>(acc >> (kWeightBits - kExtraBits));
      }
    }
  }

  // Vertical pass: the inner loop runs along whole rows.
  const Taps down = taps_for(source.height, height);
  Image out{width, height, ch, std::vector<std::uint8_t>(inter_row * height)};
  constexpr int kShift = kWeightBits + kExtraBits;
  std::vector<std::int32_t> acc(inter_row);
  for (int y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 1 << (kShift - 1));
    const std::int32_t* k = &down.weights[static_cast<std::size_t>(y) * down.width];
    for (int i = 0; i < down.count[y]; ++i) {
      const std::uint16_t* src = &inter[inter_row * (down.first[y] + i)];
      const std::int32_t weight = k[i];
      for (std::size_t v = 0; v < inter_row; ++v) acc[v] += src[v] * weight;
    }
    std::uint8_t* dst = &out.pixels[inter_row * y];
    for (std::size_t v = 0; v < inter_row; ++v) dst[v] = static_cast<std::uint8_t>(std::min(acc[v] >> kShift, 255));
  }
  return out;
}

}  // namespace pelnara::base
