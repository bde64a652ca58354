// One 24 MP photo through final_master_tone_lock against the same steps
// written plainly with OpenCV's Python bindings (smooth_twin.py), both from
// reading the photo to the written BMP file, on the same number of OpenCV
// threads, median of `runs`:
//
//   build/engine/bench/smooth_bench [runs] [threads]     # defaults 5 and 4
//
// The photo is written once into build/bench-smooth/. Prints both medians,
// their ratio and the largest pixel difference; exits 2 when the ratio is
// above 0.7 or a pixel differs by more than one level. The runs alternate.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "../tests/upload/photo_fixtures.hpp"
#include "core/looklikefinaltouch3.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A portrait-like frame: the photo-like backdrop with skin-toned faces and
// arms, skin grain and dark hair, so that every mask of the pipeline works.
cv::Mat portrait(int width, int height) {
  cv::Mat image = pelnara::engine::testing::photo_like(width, height);
  cv::RNG rng(3);
  for (int i = 0; i < 6; ++i) {
    const cv::Point centre(rng.uniform(width / 8, width * 7 / 8), rng.uniform(height / 6, height * 5 / 6));
    const cv::Size axes(rng.uniform(width / 16, width / 8), rng.uniform(height / 10, height / 5));
    const cv::Scalar skin(rng.uniform(95, 140), rng.uniform(125, 165), rng.uniform(175, 225));
    cv::ellipse(image, centre, axes, rng.uniform(0, 180), 0, 360, skin, -1, cv::LINE_AA);
    cv::ellipse(image, centre - cv::Point(0, axes.height), {axes.width, axes.height / 3}, 0, 180, 360,
                cv::Scalar(25, 25, 30), -1, cv::LINE_AA);
  }
  cv::Mat grain(image.size(), CV_8UC3);
  cv::randn(grain, cv::Scalar::all(0), cv::Scalar::all(3));
  cv::add(image, grain, image);
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
  cv::setNumThreads(threads);
  const fs::path folder = fs::path(PELNARA_BENCH_DIR) / "bench-smooth";
  const fs::path photo = folder / "portrait-24mp.jpg";
  if (!fs::exists(photo)) {
    pelnara::engine::testing::write_bytes(photo, pelnara::engine::testing::jpeg_bytes(portrait(6000, 4000), 92));
  }

  const fs::path ours_file = folder / "ours.bmp", twin_file = folder / "twin.bmp";
  // One run of each in turn, so that both see the same load of the machine;
  // the twin times itself, without its interpreter's start.
  const std::string command = "/usr/bin/python3 '" + std::string(PELNARA_TWIN) + "' '" + photo.string() + "' '" +
                              twin_file.string() + "' " + std::to_string(threads) + " 1";
  std::vector<double> ours, theirs;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    auto written = pelnara::engine::looklikefinaltouch3::final_master_tone_lock(photo.string(), ours_file.string());
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!written || !*written) {
      std::cerr << "smoothing failed: " << (written ? "unreadable photo" : written.error()) << "\n";
      return 1;
    }
    FILE* twin = popen(command.c_str(), "r");
    char line[64] = {};
    const bool got = twin != nullptr && std::fgets(line, sizeof line, twin) != nullptr;
    const int status = twin ? pclose(twin) : -1;
    if (!got || status != 0) {
      std::cerr << "the OpenCV Python twin did not run (is python3-opencv installed?)\n";
      return 1;
    }
    theirs.push_back(std::atof(line));
  }

  const cv::Mat a = cv::imread(ours_file.string(), cv::IMREAD_UNCHANGED);
  const cv::Mat b = cv::imread(twin_file.string(), cv::IMREAD_UNCHANGED);
  double max_difference = 1e9;
  std::size_t differing = 0;
  if (a.size() == b.size() && a.type() == b.type()) {
    cv::Mat d;
    cv::absdiff(a, b, d);
    cv::minMaxLoc(d.reshape(1), nullptr, &max_difference);
    differing = static_cast<std::size_t>(cv::countNonZero(d.reshape(1)));
  }
  const double ratio = median(ours) / median(theirs);
  std::printf("photo: %d x %d JPEG (quality 92) -> BMP, %d OpenCV threads, median of %d\n", a.cols, a.rows, threads,
              runs);
  std::printf("final_master_tone_lock: %8.1f ms\n", median(ours));
  std::printf("Python twin:            %8.1f ms\n", median(theirs));
  std::printf("time ratio:             %8.2f (goal <= 0.70)\n", ratio);
  std::printf("pixels: largest difference %.0f level(s), %zu of %zu channel values differ\n", max_difference, differing,
              a.total() * 3);
  return ratio <= 0.7 && max_difference <= 1 ? 0 : 2;
}
