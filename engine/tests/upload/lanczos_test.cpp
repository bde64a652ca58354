// The fixed-point, two-pass Lanczos resize against the filter computed
// directly in double precision: within one level everywhere, for every
// channel count, shrinking on one axis, on both, and enlarging.
#include "core/upload/lanczos.hpp"

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace {

using pelnara::engine::upload::lanczos_resize;

double lanczos3(double x) {
  if (x <= -3 || x >= 3) return 0;
  if (x == 0) return 1;
  const double px = std::numbers::pi * x;
  return 3 * std::sin(px) * std::sin(px / 3) / (px * px);
}

// Normalised weights of each output position over all input positions: the
// filter widens by the reduction factor, centred on the output pixel's centre.
std::vector<std::vector<double>> weights(int in, int out) {
  const double scale = static_cast<double>(in) / out, widen = std::max(scale, 1.0);
  std::vector<std::vector<double>> w(out, std::vector<double>(in, 0.0));
  for (int o = 0; o < out; ++o) {
    const double centre = (o + 0.5) * scale;
    double sum = 0;
    for (int i = 0; i < in; ++i) {
      if (i + 0.5 < centre - 3 * widen || i + 0.5 > centre + 3 * widen) continue;
      sum += w[o][i] = lanczos3((i + 0.5 - centre) / widen);
    }
    for (double& v : w[o]) v /= sum;
  }
  return w;
}

cv::Mat reference(const cv::Mat& image, int width, int height) {
  const auto wx = weights(image.cols, width), wy = weights(image.rows, height);
  const int channels = image.channels();
  cv::Mat out(height, width, image.type());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        double sum = 0;
        for (int j = 0; j < image.rows; ++j) {
          if (wy[y][j] == 0) continue;
          const std::uint8_t* row = image.ptr<std::uint8_t>(j);
          for (int i = 0; i < image.cols; ++i) sum += wy[y][j] * wx[x][i] * row[i * channels + c];
        }
        out.ptr<std::uint8_t>(y)[x * channels + c] = cv::saturate_cast<std::uint8_t>(sum);
      }
    }
  }
  return out;
}

// Grain over hard steps, kept within 40..215 so that no overshoot of the
// filter reaches 0 or 255 and clipping cannot differ between the two.
cv::Mat content(int width, int height, int channels) {
  cv::Mat image(height, width, CV_8UC(channels));
  cv::RNG rng(11);
  for (int y = 0; y < height; ++y) {
    auto* row = image.ptr<std::uint8_t>(y);
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        const int step = ((x / 7 + y / 5 + c) % 3) * 60;
        row[x * channels + c] = cv::saturate_cast<std::uint8_t>(60 + step + rng.uniform(-15, 16));
      }
    }
  }
  return image;
}

TEST(LanczosResize, MatchesTheFilterComputedInDoublePrecisionWithinOneLevel) {
  struct Case {
    int channels;
    cv::Size in, out;
  };
  const Case cases[] = {
      {3, {600, 400}, {128, 85}},  // both axes, the upload's factor of about 4.7
      {3, {301, 203}, {300, 17}},  // one pixel off on one axis, strong on the other
      {1, {500, 41}, {97, 41}},    // horizontal only
      {4, {45, 512}, {45, 99}},    // vertical only
      {3, {37, 23}, {50, 31}},     // enlarged
      {1, {9, 400}, {1, 3}},       // down to a single column
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels, " + std::to_string(c.in.width) + "x" +
                 std::to_string(c.in.height) + " to " + std::to_string(c.out.width) + "x" +
                 std::to_string(c.out.height));
    const cv::Mat image = content(c.in.width, c.in.height, c.channels);
    const cv::Mat resized = lanczos_resize(image, c.out.width, c.out.height);
    ASSERT_EQ(resized.size(), c.out);
    ASSERT_EQ(resized.type(), image.type());
    EXPECT_LE(cv::norm(resized, reference(image, c.out.width, c.out.height), cv::NORM_INF), 1);
  }
}

}  // namespace
