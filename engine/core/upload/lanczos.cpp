#include "core/upload/lanczos.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace pelnara::engine::upload {

namespace {

constexpr int kPrecisionBits = 22;  // leaves room for 8-bit values times the weight sum in 32 bits
constexpr double kSupport = 3.0;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

double lanczos(double x) { return x > -kSupport && x < kSupport ? sinc(x) * sinc(x / kSupport) : 0.0; }

// For each output position, the first input position and the fixed-point
// weights of its window (all windows padded to `taps`).
struct Weights {
  int taps = 0;
  std::vector<int> first;
  std::vector<int> count;
  std::vector<std::int32_t> values;  // taps per output position
};

// Shrinking 4000 to 1000 gives scale 4, support 12 and 25 taps; enlarging keeps the filter at its
// own width, support 3 and 7 taps.
Weights weights_for(int in_size, int out_size) {
  const double scale = static_cast<double>(in_size) / out_size;
  const double filter_scale = std::max(scale, 1.0);
  const double support = kSupport * filter_scale;
  Weights w;
  w.taps = static_cast<int>(std::ceil(support)) * 2 + 1;
  w.first.resize(out_size);
  w.count.resize(out_size);
  w.values.assign(static_cast<std::size_t>(out_size) * w.taps, 0);
  std::vector<double> k(w.taps);
  for (int out = 0; out < out_size; ++out) {
    // Pixel centres lie at half positions. At scale 4, output 0 has centre 2.0, and its window of
    // -10 to 14 is cut at the edge to inputs 0 to 13.
    const double center = (out + 0.5) * scale;
    const int lo = std::max(static_cast<int>(center - support + 0.5), 0);
    const int hi = std::min(static_cast<int>(center + support + 0.5), in_size);
    const int n = std::min(hi - lo, w.taps);
    double sum = 0;
    for (int i = 0; i < n; ++i) {
      k[i] = lanczos((i + lo - center + 0.5) / filter_scale);
      sum += k[i];
    }
    std::int32_t* dst = &w.values[static_cast<std::size_t>(out) * w.taps];
    for (int i = 0; i < n; ++i) {
      // Dividing by the sum makes the weights add up to 1, so flat areas keep their value even
      // where the window was cut.
      const double v = sum != 0 ? k[i] / sum : 0;
      dst[i] = static_cast<std::int32_t>(std::lround(v * (1 << kPrecisionBits)));
    }
    w.first[out] = lo;
    w.count[out] = n;
  }
  return w;
}

// The filter has negative lobes, so sums near hard edges can fall below 0 or above 255 and must be
// clamped before narrowing.
std::uint8_t clip8(std::int32_t acc) {
  const std::int32_t v = acc >> kPrecisionBits;
  return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

void vertical(const cv::Mat& in, cv::Mat& out, const Weights& w) {
  constexpr std::int32_t kHalf = 1 << (kPrecisionBits - 1);
  const int values = out.cols * out.channels();
  std::vector<std::int32_t> acc(values);
  for (int y = 0; y < out.rows; ++y) {
    const std::int32_t* k = &w.values[static_cast<std::size_t>(y) * w.taps];
    // Starting from one half makes the later right shift round to nearest instead of down.
    std::fill(acc.begin(), acc.end(), kHalf);
    for (int i = 0; i < w.count[y]; ++i) {
      const std::uint8_t* src = in.ptr<std::uint8_t>(w.first[y] + i);
      const std::int32_t weight = k[i];
      for (int v = 0; v < values; ++v) acc[v] += src[v] * weight;
    }
    std::uint8_t* dst = out.ptr<std::uint8_t>(y);
    for (int v = 0; v < values; ++v) dst[v] = clip8(acc[v]);
  }
}

cv::Mat resize_height(const cv::Mat& in, int height) {
  if (in.rows == height) return in;
  cv::Mat out(height, in.cols, in.type());
  vertical(in, out, weights_for(in.rows, height));
  return out;
}

}  // namespace

cv::Mat lanczos_resize(const cv::Mat& image, int width, int height) {
  CV_Assert(image.depth() == CV_8U && image.channels() >= 1 && image.channels() <= 4 && width > 0 && height > 0);
  // Both passes run down the columns, where the inner loop runs along whole
  // rows and vectorises: the vertical one first, so that only its shorter
  // result is transposed for the horizontal one, not the decoded photo.
  cv::Mat rows = resize_height(image, height);
  if (rows.cols == width) return rows;
  cv::Mat turned, out;
  cv::transpose(rows, turned);
  cv::transpose(resize_height(turned, width), out);
  return out;
}

}  // namespace pelnara::engine::upload
