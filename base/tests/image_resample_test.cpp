#include "pelnara/base/image_resample.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace pelnara::base {
namespace {

ImageView view_of(const std::vector<std::uint8_t>& pixels, int width, int height, int channels,
                  std::size_t stride = 0) {
  return {pixels.data(), stride != 0 ? stride : static_cast<std::size_t>(width) * channels, width, height, channels};
}

std::vector<int> samples(const Image& image) { return {image.pixels.begin(), image.pixels.end()}; }

TEST(ImageResample, RowsAndColumnsTakeTheTriangleWeightsByHand) {
  // Halving: weights 1/8, 3/8, 3/8, 1/8 around each output centre, cut and
  // renormalised at the edges. Doubling: linear interpolation, edges held.
  struct Case {
    std::vector<std::uint8_t> in;
    int out;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 255, 255, 255, 255}, 4, {0, 32, 223, 255}},
      {{0, 255}, 4, {0, 64, 191, 255}},
      {{10, 20, 30}, 3, {10, 20, 30}},
  };
  for (const auto& c : cases) {
    const int n = static_cast<int>(c.in.size());
    auto row = resize_triangle(view_of(c.in, n, 1, 1), c.out, 1);
    ASSERT_TRUE(row) << row.error();
    EXPECT_EQ(samples(*row), c.expected);
    auto column = resize_triangle(view_of(c.in, 1, n, 1), 1, c.out);
    ASSERT_TRUE(column) << column.error();
    EXPECT_EQ(samples(*column), c.expected);
  }
}

TEST(ImageResample, SupportWidensWithTheReductionSoFineStripesAverage) {
  // One-pixel stripes of 0 and 255 shrunk by odd factors, so every output
  // centre falls on a source pixel: a filter of fixed width samples that
  // pixel (0 or 255); a triangle spanning many stripes gives grey.
  for (int out : {81, 135}) {
    const int n = 2025;
    std::vector<std::uint8_t> stripes(n);
    for (int i = 0; i < n; ++i) stripes[i] = i % 2 == 0 ? 0 : 255;
    auto row = resize_triangle(view_of(stripes, n, 1, 1), out, 1);
    ASSERT_TRUE(row) << row.error();
    for (int v : samples(*row)) EXPECT_NEAR(v, 127.5, 3) << out;
  }
}

TEST(ImageResample, FlatImagesStayFlatAtAnySizeAndChannelsStaySeparate) {
  const std::uint8_t colour[4] = {12, 200, 77, 255};
  for (int channels = 1; channels <= 4; ++channels) {
    for (auto [w, h, ow, oh] :
         {std::array{97, 61, 200, 200}, {4000, 1000, 200, 200}, {3, 5, 1, 1}, {640, 480, 1600, 3}}) {
      std::vector<std::uint8_t> in(static_cast<std::size_t>(w) * h * channels);
      for (std::size_t i = 0; i < in.size(); ++i) in[i] = colour[i % channels];
      auto out = resize_triangle(view_of(in, w, h, channels), ow, oh);
      ASSERT_TRUE(out) << out.error();
      ASSERT_EQ(out->pixels.size(), static_cast<std::size_t>(ow) * oh * channels);
      EXPECT_EQ(out->width, ow);
      EXPECT_EQ(out->height, oh);
      EXPECT_EQ(out->channels, channels);
      for (std::size_t i = 0; i < out->pixels.size(); ++i) ASSERT_EQ(out->pixels[i], colour[i % channels]) << i;
    }
  }
}

TEST(ImageResample, TwoDimensionsAreTheTwoPassesAndPaddingIsIgnored) {
  // A 2-D ramp (x in red, y in green) in rows padded with noise: each output
  // channel follows its own axis only, and the padding never shows.
  const int w = 300, h = 120, stride = w * 3 + 17;
  std::vector<std::uint8_t> in(static_cast<std::size_t>(stride) * h, 0xAA);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      in[y * stride + x * 3 + 0] = static_cast<std::uint8_t>(x * 255 / (w - 1));
      in[y * stride + x * 3 + 1] = static_cast<std::uint8_t>(y * 255 / (h - 1));
      in[y * stride + x * 3 + 2] = 0;
    }
  auto out = resize_triangle(view_of(in, w, h, 3, stride), 30, 40);
  ASSERT_TRUE(out) << out.error();
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 30; ++x) {
      const std::uint8_t* p = &out->pixels[(y * 30 + x) * 3];
      EXPECT_EQ(p[0], out->pixels[x * 3]) << "red varies only with x";
      EXPECT_EQ(p[1], out->pixels[y * 30 * 3 + 1]) << "green varies only with y";
      EXPECT_EQ(p[2], 0);
    }
  // The ramps stay increasing and reach near their ends.
  EXPECT_LT(out->pixels[0], 10);
  EXPECT_GT(out->pixels[29 * 3], 245);
}

TEST(ImageResample, RefusesEmptySizesAndOddChannelCounts) {
  std::vector<std::uint8_t> in(16, 1);
  EXPECT_FALSE(resize_triangle(view_of(in, 4, 4, 1), 0, 4));
  EXPECT_FALSE(resize_triangle(view_of(in, 4, 4, 1), 4, -1));
  EXPECT_FALSE(resize_triangle(view_of(in, 0, 4, 1), 4, 4));
  EXPECT_FALSE(resize_triangle(view_of(in, 2, 2, 5), 1, 1));
  EXPECT_FALSE(resize_triangle(view_of(in, 4, 4, 1), 1 << 21, 1));
  EXPECT_FALSE(resize_triangle({in.data(), 1 << 22, 1 << 22, 1, 1}, 1, 1)) << "source side over the limit";
  EXPECT_FALSE(resize_triangle(view_of(in, 4, 4, 1, 3), 2, 2)) << "stride shorter than a row";
}

}  // namespace
}  // namespace pelnara::base
