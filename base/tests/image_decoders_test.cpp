/*
 * Round-trips small JPEG and PNG images through the project's encoders and decoders, and feeds the
 * decoders bytes that are no image. A decoder asks its caller for pixel memory through an
 * allocator callback. Rows supplies that memory and counts the requests, so the refusal tests can
 * show that the size limit, the scale, the caller's own check and damaged data all stop a decode
 * before memory is requested.
 */
#include "pelnara/base/image_decoders.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "pelnara/base/image_encoders.hpp"

namespace pelnara::base {
namespace {

// tmpfile removes its file on closing, so letting the pointer go out of scope leaves nothing on
// disk.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A temporary file holding a grey-gradient RGB JPEG or PNG of width x height.
File encoded(bool jpeg, std::uint32_t width, std::uint32_t height) {
  File file(std::tmpfile());
  int y = 0;
  // The encoder pulls one row per call and y counts the calls, so each row starts 7 higher than
  // the one before and wraps at 256.
  auto rows = [&](std::span<std::uint8_t> out) -> Result<void> {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i + y * 7);
    ++y;
    return {};
  };
  PngSettings png;
  png.layout = PngLayout::rgb;
  auto written = jpeg ? encode_jpeg(width, height, rows, {}, fileno(file.get()))
                      : encode_png(width, height, rows, png, fileno(file.get()));
  EXPECT_TRUE(written) << written.error();
  // The encoder wrote through the descriptor under the stream, which leaves the shared offset at
  // the end. Without the rewind a decoder would start reading there.
  std::rewind(file.get());
  return file;
}

File holding(const std::string& bytes) {
  File file(std::tmpfile());
  std::fwrite(bytes.data(), 1, bytes.size(), file.get());
  std::rewind(file.get());
  return file;
}

// Counts the allocations so a refusal can be seen to come before any.
struct Rows {
  std::vector<std::uint8_t> pixels;
  int calls = 0;
  // The callback keeps a pointer to this object, so the Rows must stay alive and in place until
  // the decode returns. The second field of RowsBuffer is the distance between rows in bytes.
  RowsAllocator allocator() {
    return [this](int width, int height, int channels) {
      ++calls;
      pixels.assign(static_cast<std::size_t>(width) * height * channels, 0);
      return RowsBuffer{pixels.data(), static_cast<std::size_t>(width) * channels};
    };
  }
};

TEST(CheckDecodeSize, RefusesEmptyAndOverLimitAndAcceptsTheLimitItself) {
  struct Case {
    std::uint64_t width, height, bytes_per_pixel, limit;
    bool accepted;
  };
  // 10 x 10 x 10 is exactly the limit of 1000 and passes, while 11 bytes per pixel gives 1100. The
  // 0xffffffff sides with 4 bytes need more than 64 bits for their exact product and must still be
  // refused.
  const Case cases[] = {
      {0, 10, 3, 1000, false},
      {10, 0, 3, 1000, false},
      {10, 10, 10, 1000, true},
      {10, 10, 11, 1000, false},
      {0xffffffff, 0xffffffff, 4, std::uint64_t{1} << 30, false},
      {10, 10, 0, 1000, false},
  };
  for (const auto& c : cases) {
    auto checked = check_decode_size(c.width, c.height, c.bytes_per_pixel, c.limit);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.width << "x" << c.height << "x" << c.bytes_per_pixel;
    if (!checked) {
      EXPECT_EQ(checked.error(), "image of " + std::to_string(c.width) + " x " + std::to_string(c.height) +
                                     " exceeds the decoding limit");
    }
  }
}

TEST(DecodeJpeg, DecodesAtTheChosenScale) {
  auto file = encoded(true, 33, 16);
  Rows rows;
  // A scale of 4 means 4/8, so 33 x 16 becomes 16.5 x 8 and the width is rounded up to 17. The
  // header keeps the size before scaling.
  auto decoded = decode_jpeg(file.get(), {1 << 20, [](std::uint32_t, std::uint32_t) { return 4u; }}, rows.allocator());
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->header.width, 33u);
  EXPECT_EQ(decoded->header.colour, JpegColour::rgb);
  EXPECT_EQ(decoded->width, 17);  // libjpeg rounds the scaled side up
  EXPECT_EQ(decoded->height, 8);
  EXPECT_EQ(rows.calls, 1);
}

TEST(DecodeJpeg, RefusesBeforeAllocatingOverTheLimitOrAtAScaleOutOfRange) {
  struct Case {
    std::uint64_t limit;
    unsigned scale;
    std::string error;
  };
  // An 8 x 8 RGB picture takes 192 bytes. The first case is one byte short of that, and the other
  // two fit exactly, so there the scale alone is refused.
  const Case cases[] = {
      {8 * 8 * 3 - 1, 8, "image of 8 x 8 exceeds the decoding limit"},
      {8 * 8 * 3, 0, "JPEG scale out of range"},
      {8 * 8 * 3, 9, "JPEG scale out of range"},
  };
  for (const auto& c : cases) {
    auto file = encoded(true, 8, 8);
    Rows rows;
    auto decoded =
        decode_jpeg(file.get(), {c.limit, [&](std::uint32_t, std::uint32_t) { return c.scale; }}, rows.allocator());
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.error);
    EXPECT_EQ(rows.calls, 0);
  }
}

TEST(DecodeImages, DamagedFilesFailWithTheLibraryTextBeforeAllocating) {
  {
    auto file = holding("not an image at all");
    Rows rows;
    auto decoded = decode_jpeg(file.get(), {1 << 20, {}}, rows.allocator());
    ASSERT_FALSE(decoded);
    EXPECT_NE(decoded.error().find("JPEG"), std::string::npos) << decoded.error();
    EXPECT_EQ(rows.calls, 0);
  }
  // The eight signature bytes are genuine, so the failure comes from what follows, where the first
  // chunk belongs.
  auto file = holding("\x89PNG\r\n\x1a\n garbage");
  Rows rows;
  auto decoded = decode_png(file.get(), {}, rows.allocator());
  ASSERT_FALSE(decoded);
  EXPECT_FALSE(decoded.error().empty());
  EXPECT_EQ(rows.calls, 0);
}

TEST(DecodePng, TheCallersRefusalComesBeforeAnyAllocation) {
  auto file = encoded(false, 5, 3);
  Rows rows;
  PngDecoding decoding;
  PngHeader seen{};
  decoding.accept = [&](const PngHeader& header) -> Result<> {
    seen = header;
    return fail("not taken");
  };
  auto decoded = decode_png(file.get(), decoding, rows.allocator());
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), "not taken");
  EXPECT_EQ(rows.calls, 0);
  EXPECT_EQ(seen.width, 5u);
  EXPECT_EQ(seen.height, 3u);
  EXPECT_EQ(seen.bit_depth, 8);
  EXPECT_FALSE(seen.has_transparency);
}

TEST(DecodePng, RefusesABufferOfAnotherRowLayout) {
  auto file = encoded(false, 5, 3);
  // The memory is ample and only the row distance is wrong: 40 bytes for five pixels, where even
  // four 8-bit channels take 20.
  std::vector<std::uint8_t> pixels(5 * 3 * 8);
  auto decoded = decode_png(file.get(), {}, [&](int, int, int) { return RowsBuffer{pixels.data(), 5 * 8}; });
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), "unexpected PNG row layout");
}

}  // namespace
}  // namespace pelnara::base
