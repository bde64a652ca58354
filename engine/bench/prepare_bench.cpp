// The upload's photo preparation of one 24 MP JPEG (decode, orient, fit,
// sharpen, encode) against the same steps in Python with Pillow on its fast
// path (prepare_twin.py: resize with reducing_gap=2.0 on the full decode):
//
//   build/engine/bench/prepare_bench [pairs] [cpu]     # default 7, the CPU it starts on
//
// Both sides run on that one CPU, one run of each in turn after a warm-up
// run of each; the twin stays running, so its interpreter's start is not
// timed. The photo is written once into build/bench-prepare/. Prints the
// medians, the min and median of the pair ratios and the load; exits 2 when
// the median ratio is above 0.6.
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "../tests/upload/photo_fixtures.hpp"
#include "core/upload/photo_preparation.hpp"
#include "side_by_side.hpp"

namespace fs = std::filesystem;
namespace bench = pelnara::engine::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kGoal = 0.6;

std::optional<double> run_twin(bench::Twin& twin) {
  if (!twin.write_line("run")) return std::nullopt;
  auto line = twin.read_line();
  if (!line) return std::nullopt;
  char* end = nullptr;
  const double ms = std::strtod(line->c_str(), &end);
  if (end == line->c_str() || ms <= 0) return std::nullopt;
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const int cpu = argc > 2 ? std::atoi(argv[2]) : sched_getcpu();
  if (!bench::pin_to({cpu})) {
    std::cerr << "cannot pin to CPU " << cpu << "\n";
    return 1;
  }
  cv::setNumThreads(1);
  setenv("OMP_NUM_THREADS", "1", 1);
  const std::string load_before = bench::load_average();
  const fs::path folder = fs::path(PELNARA_BENCH_DIR) / "bench-prepare";
  const fs::path photo = folder / "photo-24mp.jpg";
  if (!fs::exists(photo)) {
    pelnara::engine::testing::write_bytes(
        photo, pelnara::engine::testing::jpeg_bytes(pelnara::engine::testing::photo_like(6000, 4000), 92));
  }

  bench::Twin twin({"/usr/bin/python3", PELNARA_TWIN, photo.string(), (folder / "pillow.jpg").string()});
  const auto twin_cpus = twin.running() ? twin.read_line() : std::nullopt;
  if (!twin_cpus) {
    std::cerr << "the Pillow twin did not run (is python3-pil installed?)\n";
    return 1;
  }
  if (*twin_cpus != "cpus " + std::to_string(cpu)) {
    std::cerr << "the Pillow twin is not on CPU " << cpu << " alone: " << *twin_cpus << "\n";
    return 1;
  }

  std::string jpeg;
  auto run_ours = [&]() -> std::optional<double> {
    const auto start = Clock::now();
    auto prepared = pelnara::engine::upload::prepare_photo(photo);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!prepared) {
      std::cerr << "preparation failed: " << prepared.error() << "\n";
      return std::nullopt;
    }
    jpeg = *prepared;
    return ms;
  };
  std::vector<double> ours, theirs;
  for (int i = -1; i < pairs; ++i) {  // run -1 warms both up
    const auto a = run_ours();
    if (!a) return 1;
    const auto b = run_twin(twin);
    if (!b) {
      std::cerr << "the Pillow twin failed\n";
      return 1;
    }
    if (i < 0) continue;
    ours.push_back(*a);
    theirs.push_back(*b);
  }
  if (!twin.finish()) {
    std::cerr << "the Pillow twin failed\n";
    return 1;
  }
  const std::string load_after = bench::load_average();
  pelnara::engine::testing::write_bytes(folder / "ours.jpg", jpeg);

  const auto figures = bench::paired_figures(ours, theirs);
  const cv::Mat a = cv::imread((folder / "ours.jpg").string()), b = cv::imread((folder / "pillow.jpg").string());
  std::printf("photo: 6000 x 4000 JPEG (quality 92) -> %d x %d JPEG of %zu bytes\n", a.cols, a.rows, jpeg.size());
  std::printf("both on CPU %d, %d pairs, load %s at start, %s at end\n", cpu, pairs, load_before.c_str(),
              load_after.c_str());
  std::printf("preparation (ours):  %8.1f ms median\n", figures.median_ours);
  std::printf("Pillow twin:         %8.1f ms median\n", figures.median_theirs);
  std::printf("pair ratios:         %8.2f min, %.2f median (goal <= %.2f)\n", figures.min_ratio, figures.median_ratio,
              kGoal);
  if (a.size() == b.size()) {
    cv::Mat d;
    cv::absdiff(a, b, d);
    std::printf("mean difference to Pillow's JPEG: %.2f levels\n", cv::mean(d.reshape(1))[0]);
  }
  return figures.median_ratio <= kGoal ? 0 : 2;
}
