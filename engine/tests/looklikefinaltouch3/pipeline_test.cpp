// The smoothing pipeline on small photos the tests make: fixed figures,
// properties of the result, the files it writes, and the same pixels as the
// plain OpenCV/NumPy twin of the benchmark.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdlib>
#include <fstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/ximgproc/edge_filter.hpp>

#include "../upload/photo_fixtures.hpp"
#include "core/looklikefinaltouch3.hpp"
#include "pelnara/testing/camera_exif.hpp"
#include "pelnara/testing/files.hpp"
#include "pelnara/testing/scoped_env.hpp"
#include "pelnara/testing/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
namespace smoothing = pelnara::engine::looklikefinaltouch3;
using namespace pelnara::engine::testing;

// Takes the width first, while the cv::Mat constructor wants rows, that is the height, first.
cv::Mat uniform(int width, int height, cv::Scalar bgr) { return cv::Mat(height, width, CV_8UC3, bgr); }

// The largest difference of any channel of any pixel.
double max_difference(const cv::Mat& a, const cv::Mat& b) {
  // A difference in size or type, including the empty image of a failed run, counts as a huge
  // difference and fails every bound used here; absdiff would throw on it.
  if (a.size() != b.size() || a.type() != b.type()) return 1e9;
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  double max = 0;
  // reshape(1) lays the channels out as single values, so the maximum covers each channel of each
  // pixel.
  cv::minMaxLoc(diff.reshape(1), nullptr, &max);
  return max;
}

// Gives each test its own folder, which also serves as TMPDIR, so that results written without an
// output name land inside it. env_ must stay declared after temp_, because its initialiser reads
// the folder's path.
class Pipeline : public ::testing::Test {
 protected:
  pelnara::testing::TempFolder temp_;
  pelnara::testing::ScopedEnv env_{"TMPDIR", temp_.str()};

  fs::path png(const std::string& name, const cv::Mat& image) {
    fs::path file = temp_.path() / name;
    EXPECT_TRUE(cv::imwrite(file.string(), image));
    return file;
  }
  // Runs the whole pipeline from file to file and reads the result back. The return value has two
  // layers: an error, or an optional path that is empty when the input could not be read. In both
  // cases the caller gets an empty image, whose type is not CV_8UC3.
  cv::Mat smoothed(const fs::path& input, const fs::path& output) {
    auto written = smoothing::final_master_tone_lock(input.string(), output.string());
    EXPECT_TRUE(written) << written.error();
    if (!written || !*written) return {};
    EXPECT_EQ(**written, output.string());
    // IMREAD_UNCHANGED shows the channels and depth that were really written; the default mode
    // would convert them to three 8-bit channels and hide a mistake.
    return cv::imread(output.string(), cv::IMREAD_UNCHANGED);
  }
};

TEST_F(Pipeline, FiguresOfUniformPhotos) {
  struct Case {
    cv::Scalar input;
    cv::Vec3b expected;
  };
  // Grey 60 is a shadow: 10 % darker. Grey 100 is neither skin nor shadow.
  // The skin tone is lifted by the gain and the smoothing leaves it flat.
  const Case cases[] = {
      {{60, 60, 60}, {54, 54, 54}},
      {{100, 100, 100}, {100, 100, 100}},
      {{120, 150, 200}, {132, 162, 213}},
  };
  for (const auto& c : cases) {
    cv::Mat out = smoothed(png("in.png", uniform(64, 48, c.input)), temp_.path() / "out.png");
    // Has to stop the test here on a failed run, since at() below would otherwise read from an
    // empty image.
    ASSERT_EQ(out.type(), CV_8UC3);
    cv::Mat expected(out.size(), CV_8UC3, cv::Scalar(c.expected[0], c.expected[1], c.expected[2]));
    // The pixel in the message is the centre of the 64 by 48 photo: at() takes the row first, then
    // the column.
    EXPECT_LE(max_difference(out, expected), 1.0) << c.input << " gave " << out.at<cv::Vec3b>(24, 32);
  }
}

TEST_F(Pipeline, SizeFactorsFollowTheLongSide) {
  struct Row {
    int long_side;
    double scale;
    int dyn_blur, radius;
  };
  // The rows fit a scale of long side / 2500, held between 0.3 and 1.5. The radius fits 20 times
  // the scale, truncated, and the blur 21 times the scale, truncated and raised to an odd number:
  // at 2000 the scale is 0.8, so 16.8 becomes 16 and then 17.
  const Row rows[] = {{300, 0.3, 7, 6},    {750, 0.3, 7, 6},     {1000, 0.4, 9, 8},
                      {2000, 0.8, 17, 16}, {2400, 0.96, 21, 19}, {2500, 1.0, 21, 20},
                      {3000, 1.2, 25, 24}, {3750, 1.5, 31, 30},  {9000, 1.5, 31, 30}};
  for (const auto& r : rows) {
    // Swapping the sides must give the same factors, because the longer one counts whichever way
    // the photo is turned.
    for (auto f : {smoothing::size_factors(r.long_side, 10), smoothing::size_factors(10, r.long_side)}) {
      EXPECT_DOUBLE_EQ(f.scale, r.scale) << r.long_side;
      EXPECT_EQ(f.dyn_blur, r.dyn_blur) << r.long_side;
      EXPECT_EQ(f.radius, r.radius) << r.long_side;
    }
  }
}

TEST_F(Pipeline, ShadowsAreDarkenedByTruncationAndBlackStaysBlack) {
  // No skin, no texture: the result is the tone lift, which darkens grey 75
  // or less by 10 % with truncation (74 -> 66), and leaves brighter grey
  // alone. (Grey 75 comes back from the Lab round trip as 76, 76, 75.)
  const std::pair<int, int> cases[] = {{0, 0}, {10, 9}, {70, 63}, {74, 66}, {80, 80}, {255, 255}};
  for (auto [in, expected] : cases) {
    cv::Mat lifted = smoothing::process_step_by_step(uniform(16, 16, cv::Scalar::all(in)));
    EXPECT_EQ(lifted.at<cv::Vec3b>(8, 8), cv::Vec3b(expected, expected, expected)) << in;
    // The bound is zero: on a flat grey without skin, the smoothing after the tone lift may not
    // move a single level.
    EXPECT_LE(max_difference(smoothing::smooth_image(uniform(16, 16, cv::Scalar::all(in))), lifted), 0.0) << in;
  }
}

TEST_F(Pipeline, SkinIsSmoothedWhileEdgesStay) {
  // Skin-toned grain with a hard dark bar across it.
  cv::Mat photo = uniform(200, 160, {120, 150, 200});
  cv::Mat grain(photo.size(), CV_8UC3);
  // The grain image is unsigned, so negative draws are stored as 0. After the subtraction below, a
  // draw of -3 leaves blue at 116 and a draw of 6 at 122, which spreads the grain to both sides of
  // the skin tone.
  cv::randn(grain, cv::Scalar::all(0), cv::Scalar::all(4));
  cv::Mat noisy;
  cv::add(photo, grain, noisy);
  cv::subtract(noisy, cv::Scalar::all(4), noisy);
  cv::rectangle(noisy, {0, 70}, {199, 89}, {20, 20, 20}, -1);
  cv::Mat out = smoothed(png("grain.png", noisy), temp_.path() / "grain-out.png");
  ASSERT_EQ(out.size(), noisy.size());

  auto spread = [](const cv::Mat& image) {
    cv::Scalar mean, deviation;
    // Measures columns 20 to 179 and rows 10 to 49, well clear of the bar that starts at row 70,
    // so only grain adds to the deviation.
    cv::meanStdDev(image(cv::Rect(20, 10, 160, 40)), mean, deviation);
    return deviation[0] + deviation[1] + deviation[2];
  };
  EXPECT_LT(spread(out), spread(noisy) * 0.6) << "skin grain is smoothed";
  // The bar's edge stays a step of at least the original's height.
  const int above = out.at<cv::Vec3b>(60, 100)[2], inside = out.at<cv::Vec3b>(80, 100)[2];
  // Red is about 200 on the skin and 20 in the bar before smoothing. The samples lie ten rows
  // above the bar and in its middle, so a blur that reached across the edge would shrink the step.
  EXPECT_GT(above - inside, 150);
}

TEST_F(Pipeline, EveryLayoutIsReadAsThreeChannelsAndWrittenByExtension) {
  cv::Mat base = photo_like(40, 30);
  cv::Mat grey, bgra, deep;
  cv::cvtColor(base, grey, cv::COLOR_BGR2GRAY);
  cv::cvtColor(base, bgra, cv::COLOR_BGR2BGRA);
  bgra.col(3).setTo(0);  // a transparent corner column
  // 257 maps the 8-bit range onto the full 16-bit one: 255 * 257 = 65535.
  base.convertTo(deep, CV_16UC3, 257);
  struct Case {
    cv::Mat input;
    std::string output;
    std::string signature;
  };
  const Case cases[] = {
      {grey, "grey.png", "\x89PNG"}, {bgra, "alpha.png", "\x89PNG"},       {deep, "deep.jpg", "\xff\xd8\xff"},
      {base, "plain.bmp", "BM"},     {base, "plain.jpeg", "\xff\xd8\xff"},
  };
  for (const auto& c : cases) {
    // The input is always stored as PNG, which can hold grey, alpha and 16-bit data; only the
    // output name chooses the written format.
    cv::Mat out = smoothed(png("in-" + c.output + ".png", c.input), temp_.path() / c.output);
    EXPECT_EQ(out.type(), CV_8UC3) << c.output;
    EXPECT_EQ(out.size(), base.size()) << c.output;
    // rfind with position 0 only matches at the very start, so this compares the file's first
    // bytes with the format's signature.
    EXPECT_EQ(pelnara::testing::read_text(temp_.path() / c.output).rfind(c.signature, 0), 0u) << c.output;
  }
}

TEST_F(Pipeline, TheExifOrientationIsAppliedAndNotWritten) {
  fs::path rotated = temp_.path() / "rotated.jpg";
  write_bytes(rotated, pelnara::testing::with_orientation(jpeg_bytes(photo_like(40, 20)), 6));
  auto written = smoothing::final_master_tone_lock(rotated.string(), (temp_.path() / "upright.jpg").string());
  ASSERT_TRUE(written && *written);
  cv::Mat out = cv::imread(**written, cv::IMREAD_UNCHANGED | cv::IMREAD_IGNORE_ORIENTATION);
  EXPECT_EQ(out.cols, 20);
  EXPECT_EQ(out.rows, 40);
  EXPECT_EQ(pelnara::testing::read_text(**written).find("Exif"), std::string::npos);
}

// Unreadable input is not an error: the call succeeds with an empty optional. The inputs are a
// text file with an image name, a missing file, a folder and an empty name.
TEST_F(Pipeline, WhatCannotBeReadWritesNothing) {
  pelnara::testing::write_text(temp_.path() / "fake.jpg", "not an image at all");
  fs::create_directories(temp_.path() / "folder.jpg");
  for (const std::string input : {(temp_.path() / "fake.jpg").string(), (temp_.path() / "missing.png").string(),
                                  (temp_.path() / "folder.jpg").string(), std::string()}) {
    auto written = smoothing::final_master_tone_lock(input, (temp_.path() / "never.png").string());
    ASSERT_TRUE(written) << written.error();
    EXPECT_FALSE(*written) << input;
    EXPECT_FALSE(fs::exists(temp_.path() / "never.png")) << input;
  }
}

TEST_F(Pipeline, AFailedEncodeOrWriteIsAnError) {
  fs::path photo = png("photo.png", photo_like(24, 16));
  pelnara::testing::write_text(temp_.path() / "a-file", "x");
  // The first output lies below a plain file, where no folder can exist; the other two have no
  // extension or one that names no image format. Unlike unreadable input, these give an error.
  const fs::path outputs[] = {temp_.path() / "a-file" / "below.png", temp_.path() / "no-extension",
                              temp_.path() / "unknown.xyz"};
  for (const auto& output : outputs) {
    auto written = smoothing::final_master_tone_lock(photo.string(), output.string());
    EXPECT_FALSE(written) << output;
    EXPECT_FALSE(fs::exists(output)) << output;
  }
}

TEST_F(Pipeline, WithoutAnOutputTheSingleResultGoesToThePrivateFolder) {
  fs::path photo = png("photo.png", photo_like(24, 16));
  const fs::path single = temp_.path() / ("pelnara-" + std::to_string(::getuid())) / "Pelnara_Smooth.bmp";
  for (const std::optional<std::string>& output : {std::optional<std::string>(), std::optional<std::string>("")}) {
    // Removed before each round, so the second cannot pass on the file left by the first.
    fs::remove(single);
    auto written = smoothing::final_master_tone_lock(photo.string(), output);
    // The check also fails on an empty optional, which carries no error, so the message may read
    // error() only when there is one.
    ASSERT_TRUE(written && *written) << (written ? "" : written.error());
    EXPECT_EQ(**written, single.string());
    EXPECT_EQ(pelnara::testing::read_text(single).rfind("BM", 0), 0u);
  }
  // A shared folder in its place is not written into.
  fs::remove_all(single.parent_path());
  fs::create_directory(single.parent_path());
  // Set separately because the umask can take bits away from a newly created folder.
  fs::permissions(single.parent_path(), fs::perms::all);
  EXPECT_FALSE(smoothing::final_master_tone_lock(photo.string()));
}

// The first row where two images differ, or -1.
int first_differing_row(const cv::Mat& a, const cv::Mat& b) {
  for (int y = 0; y < a.rows; ++y) {
    if (cv::norm(a.row(y), b.row(y), cv::NORM_INF) != 0) return y;
  }
  return -1;
}

// The filters run in bands give the whole-frame filters' pixels exactly, on
// bands narrower and wider than their overlap, with a short last band, at
// the image's top and bottom edges included.
TEST(BandedFilters, EqualTheWholeFrameFilters) {
  cv::Mat photo = photo_like(300, 650, 5);
  cv::Mat grain(photo.size(), CV_8UC3);
  cv::randn(grain, cv::Scalar::all(0), cv::Scalar::all(12));
  cv::add(photo, grain, photo);
  cv::ellipse(photo, {150, 40}, {120, 60}, 0, 0, 360, {125, 155, 205}, -1, cv::LINE_AA);
  cv::ellipse(photo, {150, 620}, {90, 50}, 0, 0, 360, {20, 25, 30}, -1, cv::LINE_AA);

  struct Bilateral {
    int diameter;
    double range;
    int band_rows;
  };
  for (const auto& c : {Bilateral{9, 75, 16}, Bilateral{11, 35, 3}, Bilateral{11, 35, 100}}) {
    cv::Mat whole;
    cv::bilateralFilter(photo, whole, c.diameter, c.range, c.range);
    const cv::Mat banded = smoothing::banded_bilateral_filter(photo, c.diameter, c.range, c.range, c.band_rows);
    ASSERT_EQ(banded.size(), whole.size());
    ASSERT_EQ(banded.type(), whole.type());
    EXPECT_EQ(first_differing_row(banded, whole), -1) << "diameter " << c.diameter << ", bands of " << c.band_rows;
  }

  cv::Mat clean;
  cv::bilateralFilter(photo, clean, 11, 35, 35);
  struct Guided {
    int radius, band_rows;
  };
  // Radius 30 reaches 60 rows: bands of 40 take theirs from several others.
  for (const auto& c : {Guided{30, 40}, Guided{30, 200}, Guided{6, 13}, Guided{20, 0}, Guided{30, 1000}}) {
    cv::Mat whole;
    cv::ximgproc::guidedFilter(photo, clean, whole, c.radius, 500);
    const cv::Mat banded = smoothing::banded_guided_filter(photo, clean, c.radius, 500, c.band_rows);
    ASSERT_EQ(banded.size(), whole.size());
    ASSERT_EQ(banded.type(), whole.type());
    EXPECT_EQ(first_differing_row(banded, whole), -1) << "radius " << c.radius << ", bands of " << c.band_rows;
  }
}

// A figure of /proc/self/status in KiB, such as VmRSS or VmHWM.
long status_kib(const std::string& name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELNARA_TEST_UNDER_ASAN
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PELNARA_TEST_UNDER_ASAN
#endif

// A 12 MP photo: the guided filter on the whole frame alone would take
// 1.6 GB more; in bands the whole smoothing stays well below 1 GiB.
TEST(BandedFilters, BoundTheSmoothingsMemory) {
#ifdef PELNARA_TEST_UNDER_ASAN
  GTEST_SKIP() << "resident sizes under the address sanitizer are not the program's";
#else
  cv::Mat photo = photo_like(4000, 3000, 9);
  cv::ellipse(photo, {2000, 1000}, {900, 600}, 0, 0, 360, {125, 155, 205}, -1, cv::LINE_AA);
  // Writing 5 resets the peak resident size to the current one.
  if (!(std::ofstream("/proc/self/clear_refs") << "5")) GTEST_SKIP() << "cannot reset the peak resident size";
  const long before = status_kib("VmRSS");
  ASSERT_GT(before, 0);
  const cv::Mat out = smoothing::smooth_image(std::move(photo));
  const long growth_mib = (status_kib("VmHWM") - before) / 1024;
  EXPECT_EQ(out.size(), cv::Size(4000, 3000));
  EXPECT_LT(growth_mib, 1024) << "MiB above the resident size before";
#endif
}

// The same steps written plainly with OpenCV's Python bindings give the same
// pixels within one level.
TEST_F(Pipeline, MatchesThePlainTwin) {
  // The first size falls below the lower limit of the scale (320 / 2500 is under 0.3), while the
  // second, with a long side of 1100, gets 0.44, so two different sets of factors are compared.
  const std::pair<int, int> sizes[] = {{320, 240}, {260, 1100}};
  for (auto [width, height] : sizes) {
    cv::Mat photo = photo_like(width, height, 11);
    // Skin-toned areas, so that both masks and the lift take part.
    cv::ellipse(photo, {width / 2, height / 3}, {width / 4, height / 6}, 0, 0, 360, {125, 155, 205}, -1, cv::LINE_AA);
    fs::path input = png("twin-in.png", photo);
    cv::Mat ours = smoothed(input, temp_.path() / "ours.png");
    // PELNARA_SMOOTH_TWIN is a macro that expands to a string literal and is joined to its
    // neighbours by the compiler. Only standard output is discarded, so errors from Python still
    // show in the test log.
    const std::string command = "/usr/bin/python3 '" PELNARA_SMOOTH_TWIN "' '" + input.string() + "' '" +
                                (temp_.path() / "twin.png").string() + "' > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    cv::Mat twin = cv::imread((temp_.path() / "twin.png").string(), cv::IMREAD_UNCHANGED);
    EXPECT_LE(max_difference(ours, twin), 1.0) << width << "x" << height;
  }
}

}  // namespace
