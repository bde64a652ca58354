/*
 * Turns small generated images upright with write_upright and compares the result pixel by pixel.
 * sample gives a stored position its value, Padded lays the values out in rows with spare bytes
 * behind them, and kOrientations says which stored position an upright pixel must come from. The
 * callback handed to write_upright creates the output once the upright size is known, so the tests
 * also see whether a buffer was asked for at all.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pelnara/base/image_orientation.hpp"

namespace pelnara::base {
namespace {

// The stored pixel (x, y) shown at upright (x, y) on a stored image of w x h,
// as the EXIF Orientation values define it.
struct Orientation {
  std::uint32_t tag;
  bool swapped;
  void (*source)(int x, int y, int w, int h, int& sx, int& sy);
};
// For tag 6 and a stored image of 5 x 3 the upright one is 3 x 5, and its pixel (0, 0) comes from
// stored (0, 2): sx = y = 0 and sy = 3 - 1 - 0 = 2.
const Orientation kOrientations[] = {
    {2, false, [](int x, int y, int w, int, int& sx, int& sy) { sx = w - 1 - x, sy = y; }},
    {3, false, [](int x, int y, int w, int h, int& sx, int& sy) { sx = w - 1 - x, sy = h - 1 - y; }},
    {4, false, [](int x, int y, int, int h, int& sx, int& sy) { sx = x, sy = h - 1 - y; }},
    {5, true, [](int x, int y, int, int, int& sx, int& sy) { sx = y, sy = x; }},
    {6, true, [](int x, int y, int, int h, int& sx, int& sy) { sx = y, sy = h - 1 - x; }},
    {7, true, [](int x, int y, int w, int h, int& sx, int& sy) { sx = w - 1 - y, sy = h - 1 - x; }},
    {8, true, [](int x, int y, int w, int, int& sx, int& sy) { sx = w - 1 - y, sy = x; }},
};

std::uint8_t sample(int x, int y, int c) {
  std::uint32_t v = static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(y) * 19349663u ^
                    static_cast<std::uint32_t>(c) * 83492791u;
  // The shifts bind tighter than ^, so the three lower bytes of v are folded into one; the
  // products above are unsigned and may wrap.
  return static_cast<std::uint8_t>(v ^ v >> 8 ^ v >> 16);
}

// Rows with padding after each, so a walk that assumes packed rows fails.
struct Padded {
  int width, height, channels;
  // Must stay declared before bytes: members are initialised in this order, and the size of bytes
  // is computed from stride.
  std::size_t stride;
  std::vector<std::uint8_t> bytes;
  Padded(int w, int h, int ch, std::size_t padding)
      : width(w),
        height(h),
        channels(ch),
        stride(static_cast<std::size_t>(w) * ch + padding),
        bytes(stride * h, 0xEE) {}
  std::uint8_t* at(int x, int y) { return bytes.data() + y * stride + static_cast<std::size_t>(x) * channels; }
  ImageView view() const { return {bytes.data(), stride, width, height, channels}; }
};

TEST(ImageOrientation, EveryOrientationTurnsTheStoredPixelsUpright) {
  // Sides above the tile size, odd and unequal; every channel count.
  for (int channels = 1; channels <= 4; ++channels) {
    for (const auto [w, h] : {std::pair{1, 1}, std::pair{5, 3}, std::pair{130, 67}}) {
      Padded stored(w, h, channels, 3);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          for (int c = 0; c < channels; ++c) stored.at(x, y)[c] = sample(x, y, c);
      for (const auto& o : kOrientations) {
        // Padded has no default constructor and its size comes from the callback, so out stays
        // empty until write_upright asks for a buffer.
        std::optional<Padded> out;
        const bool turned = write_upright(stored.view(), o.tag, [&](int width, int height, int ch) {
          out.emplace(width, height, ch, 5);
          return RowsBuffer{out->bytes.data(), out->stride};
        });
        ASSERT_TRUE(turned);
        ASSERT_TRUE(out);
        const std::string what = "orientation " + std::to_string(o.tag) + ", " + std::to_string(channels) + " x " +
                                 std::to_string(w) + " x " + std::to_string(h);
        ASSERT_EQ(out->width, o.swapped ? h : w) << what;
        ASSERT_EQ(out->height, o.swapped ? w : h) << what;
        ASSERT_EQ(out->channels, channels) << what;
        EXPECT_EQ(swaps_sides(o.tag), o.swapped) << what;
        for (int y = 0; y < out->height; ++y)
          for (int x = 0; x < out->width; ++x) {
            int sx = 0, sy = 0;
            // x and y run over the upright image, while w and h stay the stored sides, as the
            // source functions expect.
            o.source(x, y, w, h, sx, sy);
            for (int c = 0; c < channels; ++c)
              ASSERT_EQ(out->at(x, y)[c], sample(sx, sy, c)) << what << " at " << x << "," << y << " channel " << c;
          }
        // The padding after each row is not written.
        for (int y = 0; y < out->height; ++y)
          for (std::size_t i = static_cast<std::size_t>(out->width) * channels; i < out->stride; ++i)
            ASSERT_EQ(out->bytes[y * out->stride + i], 0xEE) << what << " row " << y;
      }
    }
  }
}

TEST(ImageOrientation, OtherValuesLeaveTheImageAsItIs) {
  const std::vector<std::uint8_t> pixels(6 * 4 * 3, 9);
  const ImageView stored{pixels.data(), 6 * 3, 6, 4, 3};
  // 1 and 9 are the neighbours of the tags 2 to 8 in the table; 1 is the EXIF value of an image
  // that is already upright.
  for (std::uint32_t value : {0u, 1u, 9u, 256u, 0xFFFFFFFFu}) {
    bool asked = false;
    EXPECT_FALSE(write_upright(stored, value, [&](int, int, int) {
      asked = true;
      return RowsBuffer{nullptr, 0};
    })) << value;
    EXPECT_FALSE(asked) << value;
    EXPECT_FALSE(swaps_sides(value)) << value;
  }
}

}  // namespace
}  // namespace pelnara::base
