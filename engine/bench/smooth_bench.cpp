// Portrait-like photos through final_master_tone_lock against the same steps
// written plainly with OpenCV's Python bindings (smooth_twin.py), both from
// reading the photo to the written BMP file, on the same number of OpenCV
// threads and pinned to the same cores:
//
//   build/engine/bench/smooth_bench [runs] [threads] [--no-96mp]   # defaults 5 and 4
//
// The photos (6, 24 and 96 MP JPEGs) are written once into
// build/bench-smooth/. Each side runs in a child process of its own, so that
// its peak memory is the child's peak resident size; at 6 and 24 MP the two
// sides run in turn, A B A B, `runs` pairs each, and the 96 MP photo goes
// through the Engine's side alone, once. Prints the machine's load at start
// and end, per size both sides' median times, the min and median of the pair
// ratios, both peaks, and how many channel values differ between the two
// results. Exits 2 when the 24 MP median ratio is above 0.5, a value
// differs by more than one level, or the Engine's peak is above 1 GiB at
// 24 MP or 1.5 GiB at 96 MP.
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "../tests/upload/photo_fixtures.hpp"
#include "core/looklikefinaltouch3.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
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

struct ChildRun {
  bool ok = false;
  std::string output;   // what it printed
  double peak_mib = 0;  // its peak resident size
};

// Runs `args` as a child process and waits for it; the bench itself holds no
// image while a child runs, so the child's peak is its own.
ChildRun run_child(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  ChildRun run;
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  if (spawned != 0) return {};
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return {};
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.peak_mib = static_cast<double>(usage.ru_maxrss) * 1024.0 / kMiB;  // ru_maxrss is in KiB
  return run;
}

// The first `threads` cores the bench may run on; both sides inherit them.
std::string pin_to_cores(int threads) {
  cpu_set_t allowed, chosen;
  CPU_ZERO(&chosen);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return "not pinned";
  std::string cores;
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < threads; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    CPU_SET(cpu, &chosen);
    cores += (taken++ ? "," : "") + std::to_string(cpu);
  }
  if (sched_setaffinity(0, sizeof chosen, &chosen) != 0) return "not pinned";
  return "cores " + cores;
}

struct Side {
  std::vector<double> ms;
  double peak_mib = 0;
  bool add(const ChildRun& run) {
    if (!run.ok) return false;
    ms.push_back(std::atof(run.output.c_str()));
    peak_mib = std::max(peak_mib, run.peak_mib);
    return true;
  }
};

struct Difference {
  double largest = 1e9;
  std::size_t differing = 0, values = 0;
};

Difference compare(const fs::path& ours, const fs::path& theirs) {
  const cv::Mat a = cv::imread(ours.string(), cv::IMREAD_UNCHANGED);
  const cv::Mat b = cv::imread(theirs.string(), cv::IMREAD_UNCHANGED);
  Difference result;
  if (a.empty() || a.size() != b.size() || a.type() != b.type()) return result;
  cv::Mat d;
  cv::absdiff(a, b, d);
  cv::minMaxLoc(d.reshape(1), nullptr, &result.largest);
  result.differing = static_cast<std::size_t>(cv::countNonZero(d.reshape(1)));
  result.values = a.total() * a.channels();
  return result;
}

// The Engine's side, in its own process: one smoothing, its milliseconds
// from reading the photo to the written file on stdout.
int engine_side(const std::string& photo, const std::string& output, int threads) {
  cv::setNumThreads(threads);
  const auto start = Clock::now();
  auto written = pelnara::engine::looklikefinaltouch3::final_master_tone_lock(photo, output);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!written || !*written) {
    std::cerr << "smoothing failed: " << (written ? "unreadable photo" : written.error()) << "\n";
    return 1;
  }
  std::printf("%.1f\n", ms);
  return 0;
}

int write_photo(const std::string& path, int width, int height) {
  pelnara::engine::testing::write_bytes(path, pelnara::engine::testing::jpeg_bytes(portrait(width, height), 92));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  if (argc == 5 && std::strcmp(argv[1], "--engine-side") == 0) return engine_side(argv[2], argv[3], std::atoi(argv[4]));
  if (argc == 5 && std::strcmp(argv[1], "--write-photo") == 0)
    return write_photo(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));

  std::vector<std::string> positional;
  bool with_96mp = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-96mp") == 0) {
      with_96mp = false;
    } else {
      positional.emplace_back(argv[i]);
    }
  }
  const int runs = positional.size() > 0 ? std::max(1, std::atoi(positional[0].c_str())) : 5;
  const int threads = positional.size() > 1 ? std::max(1, std::atoi(positional[1].c_str())) : 4;
  const std::string pinned = pin_to_cores(threads);
  std::printf("load at start: %s\n", load_average().c_str());
  std::printf("%d OpenCV threads on each side, %s; JPEG (quality 92) -> BMP\n", threads, pinned.c_str());

  const fs::path folder = fs::path(PELNARA_BENCH_DIR) / "bench-smooth";
  struct Size {
    const char* name;
    int width, height;
    bool with_twin;
  };
  std::vector<Size> sizes = {{"6mp", 3000, 2000, true}, {"24mp", 6000, 4000, true}};
  if (with_96mp) sizes.push_back({"96mp", 12000, 8000, false});

  const ChildRun floor = run_child({"/bin/true"});
  std::printf("a child's floor (peak of /bin/true spawned by the bench): %.1f MiB\n", floor.peak_mib);

  bool within = true;
  struct Compared {
    std::string name;
    fs::path ours, twin;
  };
  std::vector<Compared> compared;
  for (const auto& size : sizes) {
    const fs::path photo = folder / ("portrait-" + std::string(size.name) + ".jpg");
    if (!fs::exists(photo)) {
      if (!run_child({self, "--write-photo", photo.string(), std::to_string(size.width), std::to_string(size.height)})
               .ok) {
        std::cerr << "cannot write " << photo << "\n";
        return 1;
      }
    }
    const fs::path ours_file = folder / ("ours-" + std::string(size.name) + ".bmp");
    const fs::path twin_file = folder / ("twin-" + std::string(size.name) + ".bmp");
    const std::vector<std::string> ours_command = {self, "--engine-side", photo.string(), ours_file.string(),
                                                   std::to_string(threads)};
    // The twin times itself too, without its interpreter's start.
    const std::vector<std::string> twin_command = {
        "/usr/bin/python3", PELNARA_TWIN, photo.string(), twin_file.string(), std::to_string(threads), "1"};
    Side ours, theirs;
    std::vector<double> ratios;
    const int pairs = size.with_twin ? runs : 1;
    for (int i = 0; i < pairs; ++i) {
      if (!ours.add(run_child(ours_command))) {
        std::cerr << "the Engine's side failed on " << photo << "\n";
        return 1;
      }
      if (!size.with_twin) continue;
      if (!theirs.add(run_child(twin_command))) {
        std::cerr << "the OpenCV Python twin did not run (is python3-opencv installed?)\n";
        return 1;
      }
      ratios.push_back(ours.ms.back() / theirs.ms.back());
    }

    std::printf("\n%s, %d x %d:\n", size.name, size.width, size.height);
    if (!size.with_twin) {
      std::printf("  final_master_tone_lock: %8.1f ms, peak %7.1f MiB (Engine alone, one run)\n", ours.ms.front(),
                  ours.peak_mib);
      within = within && ours.peak_mib <= 1536;
      continue;
    }
    compared.push_back({size.name, ours_file, twin_file});
    std::printf("  final_master_tone_lock: %8.1f ms median, peak %7.1f MiB\n", median(ours.ms), ours.peak_mib);
    std::printf("  Python twin:            %8.1f ms median, peak %7.1f MiB\n", median(theirs.ms), theirs.peak_mib);
    std::printf("  pair ratios (%d pairs, A B A B): min %.2f, median %.2f\n", pairs,
                *std::min_element(ratios.begin(), ratios.end()), median(ratios));
    if (std::string(size.name) == "24mp") within = within && median(ratios) <= 0.5 && ours.peak_mib <= 1024;
  }
  // Compared only now: the bench holds no image while a child runs.
  std::printf("\n");
  for (const auto& [name, ours_file, twin_file] : compared) {
    const Difference d = compare(ours_file, twin_file);
    std::printf("%s pixels: largest difference %.0f level(s), %zu of %zu channel values differ\n", name.c_str(),
                d.largest, d.differing, d.values);
    within = within && d.largest <= 1;
  }
  std::printf("\nload at end: %s\n", load_average().c_str());
  std::printf(
      "goals: 24 MP median ratio <= 0.50, Engine peak <= 1024 MiB at 24 MP and <= 1536 MiB at 96 MP, "
      "at most one level of difference: %s\n",
      within ? "met" : "NOT met");
  return within ? 0 : 2;
}
