/*
 * Starts other programs through posix_spawnp and answers questions about this process from /proc
 * and PATH. Both ways of running a program go through start(): start_detached drops the process id
 * at once, while run_program keeps it, drains the output pipe if a capture was asked for, and then
 * waits. The output is read before waitpid because a child blocked on a full pipe would not end.
 * No state is kept between calls.
 */
#include "run_program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "pelnara/base/file_io.hpp"

extern char** environ;

namespace pelnara::shell::detail {

void init_child_signal_attrs(posix_spawnattr_t& attr) {
  posix_spawnattr_init(&attr);
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

namespace {
Result<pid_t> start(const std::string& program, const std::vector<std::string>& args, int stdout_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy on descriptor 1 survives exec, while the close-on-exec pipe ends that run_program
  // made do not.
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  posix_spawnattr_t attr;
  init_child_signal_attrs(attr);
  std::vector<std::string> text{program};
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of text, so text must not change or go away before the spawn.
  for (auto& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail("cannot start " + program + ": " + base::os_error_text(rc));
  return pid;
}
}  // namespace

Result<void> start_detached(const std::string& program, const std::vector<std::string>& args) {
  auto pid = start(program, args, -1);
  if (!pid) return fail(pid.error());
  return {};
}

// Entries in cmdline each end with a zero byte, so "app\0\0-x\0" gives "app", "" and "-x": empty
// arguments are kept. A failed read gives an empty list.
std::vector<std::string> own_arguments() {
  std::vector<std::string> args;
  auto text = base::read_file("/proc/self/cmdline");
  if (!text) return args;
  std::size_t from = 0;
  while (from < text->size()) {
    auto end = text->find('\0', from);
    if (end == std::string::npos) end = text->size();
    args.push_back(text->substr(from, end - from));
    from = end + 1;
  }
  return args;
}

Result<int> run_program(const std::string& program, const std::vector<std::string>& args, std::string* capture,
                        std::size_t max_capture) {
  int fds[2] = {-1, -1};
  if (capture && ::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: " + base::os_error_text(errno));
  auto pid = start(program, args, capture ? fds[1] : -1);
  // The parent's copy of the write end has to go, or the read loop below would never see the end
  // of the output.
  if (capture) ::close(fds[1]);
  if (!pid) {
    if (capture) ::close(fds[0]);
    return fail(pid.error());
  }
  if (capture) {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Read on past the limit so that the program is not stuck on a full pipe.
      if (capture->size() < max_capture) capture->append(buffer, std::min(std::size_t(n), max_capture - capture->size()));
    }
    ::close(fds[0]);
  }
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return fail("waitpid: " + base::os_error_text(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGTERM (15) gives 143.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

std::optional<std::string> find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // For "/a:/b" (size 5) start goes 0, 3, 6 and the loop ends. Empty entries are skipped, not
  // taken as the current folder.
  while (start <= dirs.size()) {
    auto end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      struct stat st{};
      // Folders can pass the X_OK test too, hence the check for a regular file.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

Result<std::string> own_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot find the program's own path: " + ec.message());
  std::string text = path.string();
  // After an update replaced the file, the link names the old one.
  const std::string deleted = " (deleted)";
  // "/opt/app (deleted)" becomes "/opt/app", where the replacement now lies.
  if (text.size() > deleted.size() && text.compare(text.size() - deleted.size(), deleted.size(), deleted) == 0) {
    text.resize(text.size() - deleted.size());
  }
  return text;
}

}  // namespace pelnara::shell::detail
