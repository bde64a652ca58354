// The upload's photo preparation of one 24 MP JPEG (decode, orient, fit,
// sharpen, encode) against the same steps in Python with Pillow
// (prepare_twin.py), each on one thread, best of `runs`:
//
//   build/engine/bench/prepare_bench [runs]     # default 5
//
// The photo is written once into build/bench-prepare/. Exits 2 when the
// preparation takes more than half the twin's time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "../tests/upload/photo_fixtures.hpp"
#include "core/upload/photo_preparation.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number; max lifts that and negative values to one run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  cv::setNumThreads(1);
  const fs::path folder = fs::path(PELNARA_BENCH_DIR) / "bench-prepare";
  const fs::path photo = folder / "photo-24mp.jpg";
  if (!fs::exists(photo)) {
    pelnara::engine::testing::write_bytes(
        photo, pelnara::engine::testing::jpeg_bytes(pelnara::engine::testing::photo_like(6000, 4000), 92));
  }

  // Higher than any real time, so the first run replaces it; keeping the minimum filters out runs
  // slowed by other work.
  double ours = 1e300;
  std::string jpeg;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    auto prepared = pelnara::engine::upload::prepare_photo(photo);
    // The clock is read before the result is examined, so only the preparation is timed.
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!prepared) {
      std::cerr << "preparation failed: " << prepared.error() << "\n";
      return 1;
    }
    jpeg = *prepared;
    ours = std::min(ours, ms);
  }
  pelnara::engine::testing::write_bytes(folder / "ours.jpg", jpeg);

  // The run count is passed on so both sides take their best of equally many runs, and the thread
  // limit mirrors setNumThreads(1) above.
  const std::string command = "OMP_NUM_THREADS=1 /usr/bin/python3 '" + std::string(PELNARA_TWIN) + "' '" +
                              photo.string() + "' " + std::to_string(runs) + " '" + (folder / "pillow.jpg").string() +
                              "'";
  FILE* twin = popen(command.c_str(), "r");
  char line[64] = {};
  // The short circuit keeps fgets off a null pipe. pclose then yields the exit status, so a twin
  // that printed a line but failed is still rejected.
  const bool got = twin != nullptr && std::fgets(line, sizeof line, twin) != nullptr;
  const int status = twin ? pclose(twin) : -1;
  if (!got || status != 0) {
    std::cerr << "the Pillow twin did not run (is python3-pil installed?)\n";
    return 1;
  }
  const double pillow = std::atof(line);
  const cv::Mat a = cv::imread((folder / "ours.jpg").string()), b = cv::imread((folder / "pillow.jpg").string());
  std::printf("photo: 6000 x 4000 JPEG (quality 92) -> %d x %d JPEG of %zu bytes\n", a.cols, a.rows, jpeg.size());
  std::printf("preparation (ours):  %8.1f ms\n", ours);
  std::printf("Pillow twin:         %8.1f ms\n", pillow);
  std::printf("time ratio:          %8.2f (goal <= 0.50)\n", ours / pillow);
  // absdiff needs equal sizes. reshape(1) lays the colour channels out as one, so the mean runs
  // over all channel values together and not per channel.
  if (a.size() == b.size()) {
    cv::Mat d;
    cv::absdiff(a, b, d);
    std::printf("mean difference to Pillow's JPEG: %.2f levels\n", cv::mean(d.reshape(1))[0]);
  }
  // With the twin at 200 ms, 100 ms or less exits 0 and 101 ms exits 2.
  return ours <= 0.5 * pillow ? 0 : 2;
}
