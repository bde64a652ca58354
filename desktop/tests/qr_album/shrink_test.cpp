// The image preparation of the QR album upload.
#include <gtest/gtest.h>

#include "pelnara/base/file_io.hpp"
#include "qr_album/shrink.hpp"
#include "upload_fixtures.hpp"

namespace pelnara::testing {
namespace {

using qr_album::fit_for_upload;
using qr_album::shrink_for_upload;

// The longer side comes down to 1600 and the other follows by the same factor; a picture already
// inside the square keeps its size, so nothing is enlarged.
TEST(UploadShrink, FitsInside1600KeepingTheAspect) {
  struct Case {
    int w, h, fw, fh;
  };
  // 4000 x 3000 scales by 0.4 to 1600 x 1200. For 1601 x 10 the short side comes to 9.99 and must
  // round to 10, not be cut to 9; for 100000 x 10 it comes to 0.16 and is held at 1, so no side
  // vanishes.
  const Case cases[] = {{4000, 3000, 1600, 1200}, {3000, 4000, 1200, 1600}, {1600, 900, 1600, 900},
                        {1601, 10, 1600, 10},     {10, 1601, 10, 1600},     {1600, 1600, 1600, 1600},
                        {100000, 10, 1600, 1},    {3201, 3201, 1600, 1600}, {1, 1, 1, 1}};
  for (const auto& c : cases) {
    const auto fitted = fit_for_upload(c.w, c.h);
    EXPECT_EQ(fitted.width, c.fw) << c.w << "x" << c.h;
    EXPECT_EQ(fitted.height, c.fh) << c.w << "x" << c.h;
  }
}

TEST(UploadShrink, EveryDecodableFormatBecomesAJpegOfItsUprightFittedSize) {
  TempFolder folder;
  const cv::Vec3b red{220, 20, 20}, blue{20, 20, 220};
  write_jpeg(folder.str("large.jpg"), two_halves(4000, 3000, red, blue), 90);
  // JPEG has no alpha channel, so the transparent half must come out white although its stored
  // colour is black.
  cv::Mat rgba(30, 40, CV_8UC4, cv::Scalar(20, 200, 20, 255));
  rgba(cv::Rect(0, 0, 20, 30)).setTo(cv::Scalar(0, 0, 0, 0));  // left half transparent
  write_png(folder.str("small.png"), rgba);
  write_solid_psd(folder.str("sheet.psd"), 64, 48, red);
  // Stored 40 x 20, left red: turned clockwise it stands 20 x 40, red on top.
  write_jpeg(folder.str("rotated.jpg"), two_halves(40, 20, red, blue), 95, 6);

  struct Case {
    const char* file;
    int width, height;
    int x, y;  // a pixel and its expected colour
    cv::Vec3b colour;
  };
  // The samples lie well away from the edge between two colours, where scaling and JPEG would mix
  // them.
  const Case cases[] = {
      {"large.jpg", 1600, 1200, 200, 600, red},
      {"large.jpg", 1600, 1200, 1400, 600, blue},
      {"small.png", 40, 30, 5, 15, {255, 255, 255}},
      {"small.png", 40, 30, 35, 15, {20, 200, 20}},
      {"sheet.psd", 64, 48, 32, 24, red},
      {"rotated.jpg", 20, 40, 10, 5, red},
      {"rotated.jpg", 20, 40, 10, 35, blue},
  };
  for (const auto& c : cases) {
    const auto shrunk = shrink_for_upload(*base::read_file(folder.str(c.file)));
    ASSERT_TRUE(shrunk) << c.file << ": " << shrunk.error();
    const auto out = decode_jpeg_bytes(*shrunk);
    // A wrong size ends the test here, because at() does no range check and would read outside the
    // pixels of a smaller image.
    ASSERT_EQ(out.width, c.width) << c.file;
    ASSERT_EQ(out.height, c.height) << c.file;
    // JPEG is lossy, so colours are compared with a tolerance.
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(out.at(c.x, c.y, ch), c.colour[ch], 12) << c.file << " channel " << ch;
  }
}

TEST(UploadShrink, WhatCannotBeDecodedIsRefused) {
  TempFolder folder;
  write_solid_psd(folder.str("sheet.psd"), 64, 48, {220, 20, 20});
  const std::string psd = *base::read_file(folder.str("sheet.psd"));
  // A JPEG, PNG or PSD signature alone must not be enough. The last case keeps its header and
  // loses only its final 100 bytes: a partly readable picture is refused too.
  const std::string cases[] = {"",
                               "plain text, not an image",
                               std::string("\xFF\xD8\xFF\xE0 broken jpeg", 15),
                               std::string("\x89PNG\r\n\x1A\n truncated", 18),
                               "8BPS short",
                               psd.substr(0, psd.size() - 100)};
  for (const auto& bytes : cases) {
    const auto shrunk = shrink_for_upload(bytes);
    ASSERT_FALSE(shrunk) << bytes.size() << " bytes";
    EXPECT_EQ(shrunk.error(), qr_album::kNotAnImage);
  }
}

}  // namespace
}  // namespace pelnara::testing
