// What the benchmarks that time the Engine against a twin share: both sides
// pinned to the same CPUs, their runs alternating (A B A B ...), the ratio
// taken pair by pair, and the machine's load printed with the figures.
#pragma once
#include <sys/types.h>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace pelnara::engine::bench {

// The first three fields of /proc/loadavg ("1.02 0.80 0.75"), or "unknown".
std::string load_average();

// Pins this process to `cpus`; the children it starts afterwards inherit
// them. False when the system refuses.
bool pin_to(const std::vector<int>& cpus);

// The CPUs this process may run on, in rising order.
std::vector<int> allowed_cpus();

// "3" or "0,1,2,3", as the twins print theirs.
std::string cpu_list(const std::vector<int>& cpus);

// A twin program kept running for all its runs, so that neither side pays a
// start-up inside the pairs: one line to its input asks for a run, one line
// back answers it.
class Twin {
 public:
  explicit Twin(const std::vector<std::string>& argv);
  ~Twin();
  Twin(const Twin&) = delete;
  Twin& operator=(const Twin&) = delete;

  bool running() const { return pid_ > 0; }
  // The next line it writes, without its line end; nothing at its end.
  std::optional<std::string> read_line();
  bool write_line(const std::string& line);
  // Closes its input and waits: true when it exited with status 0.
  bool finish();

 private:
  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
};

struct PairedFigures {
  double median_ours = 0;
  double median_theirs = 0;
  double min_ratio = 0;
  double median_ratio = 0;
};

// ours[i] / theirs[i] pair by pair; both of the same non-zero length.
PairedFigures paired_figures(const std::vector<double>& ours, const std::vector<double>& theirs);

double median(std::vector<double> values);

}  // namespace pelnara::engine::bench
