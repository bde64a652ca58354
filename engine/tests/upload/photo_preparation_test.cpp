// The upload's photo preparation: sizes, orientation, modes, the unsharp
// mask's threshold and the reduced-scale decode's closeness to the full one.
#include "core/upload/photo_preparation.hpp"

#include <gtest/gtest.h>

#include "pelnara/base/crypto.hpp"
#include "pelnara/testing/camera_exif.hpp"
#include "pelnara/testing/temp_folder.hpp"
#include "photo_fixtures.hpp"

namespace fs = std::filesystem;
using namespace pelnara::engine::upload;
using namespace pelnara::engine::testing;

namespace {

class Preparation : public ::testing::Test {
 protected:
  pelnara::testing::TempFolder temp_;
  fs::path dir_ = temp_.path();

  fs::path write(const std::string& name, const std::string& bytes) {
    write_bytes(dir_ / name, bytes);
    return dir_ / name;
  }
  // PNG is lossless, so the pixel values and the channel count given here reach the code under
  // test unchanged, which a JPEG input could not promise.
  fs::path write_png(const std::string& name, const cv::Mat& image) {
    std::vector<std::uint8_t> out;
    cv::imencode(".png", image, out);
    return write(name, std::string(out.begin(), out.end()));
  }
};

TEST(FitWithin, LongerSideBecomes1280AndTheShorterRoundsToTheCloserRatio) {
  struct Case {
    PixelSize in, out;
  };
  // The last cases pin the rounding. For 6000x4000 the shorter side is 4000 * 1280 / 6000 = 853.3,
  // giving 853; for 3000x2001 it is 853.8, giving 854; for 5000x1 it is 0.26, which must still
  // give 1 and not an empty image.
  for (const auto& c : std::vector<Case>{{{4000, 3000}, {1280, 960}},
                                         {{3000, 4000}, {960, 1280}},
                                         {{1000, 800}, {1000, 800}},
                                         {{1280, 1280}, {1280, 1280}},
                                         {{6000, 4000}, {1280, 853}},
                                         {{4000, 6000}, {853, 1280}},
                                         {{3000, 2001}, {1280, 854}},
                                         {{5000, 1}, {1280, 1}}}) {
    EXPECT_EQ(fit_within(c.in), c.out) << c.in.width << "x" << c.in.height;
  }
}

TEST_F(Preparation, PhotosComeOutFittedWithin1280) {
  struct Case {
    int width, height, out_width, out_height;
  };
  for (const auto& c : std::vector<Case>{{4000, 3000, 1280, 960}, {3000, 4000, 960, 1280}, {1000, 800, 1000, 800}}) {
    const auto file = write("p.jpg", jpeg_bytes(photo_like(c.width, c.height)));
    auto jpeg = prepare_photo(file);
    // The assertion has to stop the test here, since the result is dereferenced next and holds no
    // photo on failure.
    ASSERT_TRUE(jpeg) << jpeg.error();
    const cv::Mat out = decode(*jpeg);
    EXPECT_EQ(out.cols, c.out_width) << c.width << "x" << c.height;
    EXPECT_EQ(out.rows, c.out_height) << c.width << "x" << c.height;
    EXPECT_EQ(out.channels(), 3);
  }
}

// Quadrants red, green / blue, white when upright; each file stores the
// picture as the camera would for its Orientation tag.
TEST_F(Preparation, EachOfTheEightOrientationsArrivesUpright) {
  cv::Mat upright(48, 64, CV_8UC3);
  upright(cv::Rect(0, 0, 32, 24)).setTo(cv::Scalar(0, 0, 255));
  upright(cv::Rect(32, 0, 32, 24)).setTo(cv::Scalar(0, 255, 0));
  upright(cv::Rect(0, 24, 32, 24)).setTo(cv::Scalar(255, 0, 0));
  upright(cv::Rect(32, 24, 32, 24)).setTo(cv::Scalar(255, 255, 255));
  auto stored_for = [&](int orientation) {
    cv::Mat s;
    switch (orientation) {
      case 2: cv::flip(upright, s, 1); break;
      case 3: cv::rotate(upright, s, cv::ROTATE_180); break;
      case 4: cv::flip(upright, s, 0); break;
      case 5: cv::transpose(upright, s); break;
      case 6: cv::rotate(upright, s, cv::ROTATE_90_COUNTERCLOCKWISE); break;
      case 7:
        cv::transpose(upright, s);
        cv::rotate(s, s, cv::ROTATE_180);
        break;
      case 8: cv::rotate(upright, s, cv::ROTATE_90_CLOCKWISE); break;
      default: s = upright.clone();
    }
    return s;
  };
  for (int orientation = 1; orientation <= 8; ++orientation) {
    const auto file =
        write("o.jpg", pelnara::testing::with_orientation(jpeg_bytes(stored_for(orientation), 95), orientation));
    auto jpeg = prepare_photo(file);
    ASSERT_TRUE(jpeg) << jpeg.error();
    const cv::Mat out = decode(*jpeg);
    ASSERT_EQ(out.size(), upright.size()) << "orientation " << orientation;
    for (cv::Point p : {cv::Point(16, 12), cv::Point(48, 12), cv::Point(16, 36), cv::Point(48, 36)}) {
      const cv::Vec3b want = upright.at<cv::Vec3b>(p), got = out.at<cv::Vec3b>(p);
      for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(got[c], want[c], 40) << "orientation " << orientation << " at " << p.x << "," << p.y;
    }
  }
}

TEST_F(Preparation, TurnedPhotosAreFittedUpright) {
  const auto file = write("t.jpg", pelnara::testing::with_orientation(jpeg_bytes(photo_like(3000, 2000)), 6));
  auto jpeg = prepare_photo(file);
  ASSERT_TRUE(jpeg) << jpeg.error();
  EXPECT_EQ(decode(*jpeg).size(), cv::Size(853, 1280));
}

TEST_F(Preparation, ImageModesAsJpegHoldsThem) {
  // The channel order is BGRA, so the 200 checked below is the green at index 1.
  cv::Mat rgba(200, 300, CV_8UC4, cv::Scalar(10, 200, 30, 0));  // fully transparent green
  cv::Mat grey(200, 300, CV_8UC1, cv::Scalar(128));
  cv::Mat grey_alpha(200, 300, CV_8UC2, cv::Scalar(128, 255));

  auto from_rgba = prepare_photo(write_png("a.png", rgba));
  ASSERT_TRUE(from_rgba) << from_rgba.error();
  const cv::Mat rgb = decode(*from_rgba);
  EXPECT_EQ(rgb.channels(), 3);
  // Alpha dropped, not composited: the colour stays under full transparency.
  EXPECT_NEAR(rgb.at<cv::Vec3b>(100, 150)[1], 200, 4);

  auto from_grey = prepare_photo(write_png("g.png", grey));
  ASSERT_TRUE(from_grey) << from_grey.error();
  EXPECT_EQ(decode(*from_grey).channels(), 1);

  // The alpha here is 255 throughout, so the refusal follows from the image's mode and not from
  // any visible transparency.
  auto refused = prepare_photo(write("la.png", grey_alpha_png(grey_alpha)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot write mode LA as JPEG");

  // The name ends in .jpg but the bytes are text, so the content has to decide.
  auto text = prepare_photo(write("notes.jpg", "not a photo"));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "cannot identify image file");
  EXPECT_FALSE(prepare_photo(dir_ / "missing.jpg"));
  EXPECT_FALSE(prepare_photo(write("cut.jpg", jpeg_bytes(photo_like(400, 300)).substr(0, 200))));
}

TEST(Sharpen, DifferencesAboveTheThresholdAreAmplifiedAndTheRestKept) {
  cv::Mat flat(20, 20, CV_8UC3, cv::Scalar(100, 100, 100));
  EXPECT_EQ(cv::norm(sharpen(flat), flat, cv::NORM_INF), 0);

  cv::Mat ripple(20, 20, CV_8UC1);
  // Columns alternate between 100 and 103, so no pixel can differ from an average of its
  // neighbourhood by more than 3.
  for (int x = 0; x < 20; ++x) ripple.col(x).setTo(100 + (x % 2) * 3);
  EXPECT_EQ(cv::norm(sharpen(ripple), ripple, cv::NORM_INF), 0) << "a ripple of 3 is under the threshold";

  cv::Mat step(20, 20, CV_8UC1, cv::Scalar(50));
  // The edge lies between columns 9 and 10. The levels 50 and 200 leave room below and above, so
  // an overshoot on either side is not hidden by clamping at 0 or 255.
  step.colRange(10, 20).setTo(200);
  const cv::Mat sharp = sharpen(step);
  EXPECT_LT(sharp.at<std::uint8_t>(5, 9), 50) << "dark side of the edge darkens";
  EXPECT_GT(sharp.at<std::uint8_t>(5, 10), 200) << "light side brightens";
  EXPECT_EQ(sharp.at<std::uint8_t>(5, 2), 50) << "far from the edge nothing changes";
}

// The reduced-scale decode is kept only because the fitted photo stays
// within 2 levels per channel of the one from a full decode. Sizes where
// the scale 1/2 and the full decode are chosen, a thin one included.
TEST_F(Preparation, ReducedScaleDecodeStaysWithinTwoLevelsOfTheFullDecode) {
  for (cv::Size size :
       {cv::Size(6000, 4000), cv::Size(4000, 3000), cv::Size(3000, 4500), cv::Size(5000, 900), cv::Size(1500, 1000)}) {
    const auto file = write("big.jpg", jpeg_bytes(smooth_photo(size.width, size.height), 92));
    auto reduced = fitted_photo(file, JpegScale::reduced);
    // Both results are compared as pixels before any JPEG encoding, so encoder loss does not use
    // up the limit of two levels.
    auto full = fitted_photo(file, JpegScale::full);
    ASSERT_TRUE(reduced && full);
    ASSERT_EQ(reduced->size(), full->size());
    // NORM_INF is the largest difference of any single channel value, so one stray pixel fails the
    // test where an average would hide it.
    EXPECT_LE(cv::norm(*reduced, *full, cv::NORM_INF), 2) << size.width << "x" << size.height;
  }
}

// Fine repeating detail (fabric, lace, brick) must come out of the fit as
// the even grey it averages to, as from a full decode: a reduced-scale
// decode too close to the fitted size aliases it into moiré.
TEST_F(Preparation, FineRepeatingDetailComesOutOfAReducedDecodeAsFromTheFullOne) {
  struct Pattern {
    const char* name;
    std::uint8_t (*value)(int x, int y);
  };
  const Pattern patterns[] = {
      {"1-pixel stripes", [](int x, int) -> std::uint8_t { return x % 2 ? 255 : 0; }},
      {"3-pixel diagonal", [](int x, int y) -> std::uint8_t { return (x + y) % 3 ? 255 : 0; }},
  };
  for (cv::Size size : {cv::Size(4000, 3000), cv::Size(6000, 4000)}) {
    for (const auto& pattern : patterns) {
      SCOPED_TRACE(std::string(pattern.name) + " on " + std::to_string(size.width) + "x" + std::to_string(size.height));
      cv::Mat image(size, CV_8UC3);
      for (int y = 0; y < size.height; ++y) {
        auto* row = image.ptr<cv::Vec3b>(y);
        for (int x = 0; x < size.width; ++x) row[x] = cv::Vec3b::all(pattern.value(x, y));
      }
      const auto file = write("fabric.jpg", jpeg_bytes(image, 95));
      auto reduced = fitted_photo(file, JpegScale::reduced);
      auto full = fitted_photo(file, JpegScale::full);
      ASSERT_TRUE(reduced && full);
      ASSERT_EQ(reduced->size(), full->size());
      // A patch well inside the photo, after the sharpening the upload applies.
      const cv::Rect patch(reduced->cols / 2 - 100, reduced->rows / 2 - 100, 200, 200);
      cv::Scalar reduced_mean, reduced_deviation, full_mean, full_deviation;
      cv::meanStdDev(sharpen(*reduced)(patch), reduced_mean, reduced_deviation);
      cv::meanStdDev(sharpen(*full)(patch), full_mean, full_deviation);
      for (int c = 0; c < 3; ++c) {
        EXPECT_LE(reduced_deviation[c], 2.0) << "channel " << c;
        EXPECT_NEAR(reduced_mean[c], full_mean[c], 2.0) << "channel " << c;
      }
    }
  }
}

}  // namespace
