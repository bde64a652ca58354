/*
 * Runs a second program beside the benchmark over two pipes and turns both sides' times into
 * medians and pair ratios. Pinning has to come before a Twin is built, since the child takes over
 * the CPU set in force when it is spawned. A Twin whose pipes or spawn failed keeps pid_ at -1 and
 * null streams, so running() is false and reads, writes and finish() report failure.
 */
#include "side_by_side.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <fstream>

extern char** environ;

namespace pelnara::engine::bench {

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  if (!(in >> one >> five >> fifteen)) return "unknown";
  return one + " " + five + " " + fifteen;
}

bool pin_to(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  return !cpus.empty() && sched_setaffinity(0, sizeof set, &set) == 0;
}

std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

std::string cpu_list(const std::vector<int>& cpus) {
  std::string text;
  for (int cpu : cpus) text += (text.empty() ? "" : ",") + std::to_string(cpu);
  return text;
}

Twin::Twin(const std::vector<std::string>& argv) {
  int input[2], output[2];
  if (pipe2(input, O_CLOEXEC) != 0) return;
  if (pipe2(output, O_CLOEXEC) != 0) {
    close(input[0]);
    close(input[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies, so the child keeps just these two ends. If it also
  // held the write end of its own input, it would not see that input end.
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(input[0]);
  close(output[1]);
  if (spawned != 0) {
    close(input[1]);
    close(output[0]);
    return;
  }
  pid_ = pid;
  to_ = fdopen(input[1], "w");
  from_ = fdopen(output[0], "r");
}

Twin::~Twin() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    finish();
  }
}

std::optional<std::string> Twin::read_line() {
  if (!from_) return std::nullopt;
  std::string line;
  for (int c; (c = std::fgetc(from_)) != EOF;) {
    if (c == '\n') return line;
    line.push_back(static_cast<char>(c));
  }
  // Text after the last newline still counts as a line; an empty line comes back as "", not as
  // nullopt.
  if (line.empty()) return std::nullopt;
  return line;
}

bool Twin::write_line(const std::string& line) {
  return to_ && std::fputs((line + "\n").c_str(), to_) >= 0 && std::fflush(to_) == 0;
}

bool Twin::finish() {
  // Closed before the wait: a twin that reads until its input ends would otherwise never exit, and
  // waitpid would block.
  if (to_) std::fclose(to_);
  to_ = nullptr;
  int status = -1;
  const bool waited = pid_ > 0 && waitpid(pid_, &status, 0) == pid_;
  pid_ = -1;
  if (from_) std::fclose(from_);
  from_ = nullptr;
  return waited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // Needs at least one value. Sorted 1 2 3 4 gives (2 + 3) / 2 = 2.5.
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

PairedFigures paired_figures(const std::vector<double>& ours, const std::vector<double>& theirs) {
  std::vector<double> ratios;
  // The median ratio is not the ratio of the medians: 1, 6, 4 against 2, 6, 16 gives ratios 0.5,
  // 1, 0.25 with median 0.5, while the medians give 4 / 6 = 0.67.
  for (std::size_t i = 0; i < ours.size() && i < theirs.size(); ++i) ratios.push_back(ours[i] / theirs[i]);
  return {median(ours), median(theirs), *std::min_element(ratios.begin(), ratios.end()), median(ratios)};
}

}  // namespace pelnara::engine::bench
