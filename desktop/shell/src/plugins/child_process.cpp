// Child processes: posix_spawn with pipes on all three streams, one reader
// thread that turns both output streams into line events in arrival order.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "pelnara/base/file_io.hpp"
#include "pelnara/shell/plugins.hpp"
#include "run_program.hpp"

extern char** environ;

namespace pelnara::shell {

// Blocks until an event is queued or the final one has been taken. An empty result therefore means
// that Terminated was already delivered and nothing more will come.
std::optional<ChildEvent> ChildEvents::next() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return !queue_.empty() || drained_; });
  if (queue_.empty()) return std::nullopt;
  auto e = std::move(queue_.front());
  queue_.pop_front();
  // Set when Terminated is taken, not when it is pushed, so events queued ahead of it are still
  // handed out. Later calls then return empty at once instead of waiting for a push that cannot
  // come.
  if (e.kind == ChildEvent::Kind::Terminated) drained_ = true;
  return e;
}

// Like next(), but an empty result has two meanings here: the timeout passed with the child still
// running, or Terminated was already taken.
std::optional<ChildEvent> ChildEvents::next_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [this] { return !queue_.empty() || drained_; })) return std::nullopt;
  if (queue_.empty()) return std::nullopt;
  auto e = std::move(queue_.front());
  queue_.pop_front();
  if (e.kind == ChildEvent::Kind::Terminated) drained_ = true;
  return e;
}

void ChildEvents::push(ChildEvent event) {
  {
    std::lock_guard lock(mutex_);
    // Terminated closes the queue: a later push is dropped, so a consumer never sees output after
    // it.
    if (finished_) return;
    if (event.kind == ChildEvent::Kind::Terminated) finished_ = true;
    queue_.push_back(std::move(event));
  }
  // Notified after the lock is released, so a woken consumer does not run straight into a held
  // mutex.
  cv_.notify_all();
}

namespace {

// A line longer than this is delivered in pieces, so a child that never
// writes a line break cannot make us hold unbounded output.
constexpr std::size_t kMaxLine = 1 << 20;

// Owns both ends of a pipe, with -1 for an end it does not hold. The destructor closes what is
// left, which covers early returns; to hand an end to another owner, swap it for -1 with
// std::exchange.
struct Pipe {
  int read = -1, write = -1;
  Result<void> open() {
    int fds[2];
    // Close-on-exec keeps these ends out of other children. One that inherited a write end would
    // hold the stream open, and its reader would never see the end of it.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: " + base::os_error_text(errno));
    read = fds[0];
    write = fds[1];
    return {};
  }
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
};

// What the reader and the handle share: the process and whether it has been
// reaped. The handle alone holds standard input, so dropping the last handle
// ends the child's input.
struct ProcessState {
  pid_t pid;
  std::mutex mutex;
  bool exited = false;

  // Waits without reaping, marks the process as ended, then reaps, so that
  // a kill never signals a reused number.
  void wait_and_reap(ChildEvent& terminated) {
    siginfo_t info{};
    while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    // The lock covers the reaping and the flag together, and kill() takes the same one. It is not
    // held during waitid above, or kill() would block for as long as the child runs. Between the
    // two waits the ended process still keeps its number, so a signal then reaches nobody else.
    std::lock_guard lock(mutex);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    exited = true;
    // A child that exits with 3 sets code to 3 and leaves signal alone; one ended by SIGKILL sets
    // signal to 9 and leaves code alone.
    if (WIFEXITED(status)) terminated.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) terminated.signal = WTERMSIG(status);
  }
};

// The caller's handle. It owns the write end of the child's standard input and shares the process
// state with the reader thread. Destroying it closes that input but does not kill the child.
class PosixChild final : public SpawnedChild {
 public:
  PosixChild(std::shared_ptr<ProcessState> process, int stdin_fd) : process_(std::move(process)), stdin_fd_(stdin_fd) {}
  ~PosixChild() override { close_stdin(); }

  int pid() const override { return process_->pid; }

  // Success means only that the signal was sent; the end itself arrives later as a Terminated
  // event.
  Result<void> kill() override {
    std::lock_guard lock(process_->mutex);
    if (process_->exited) return fail("the process has already ended");
    if (::kill(process_->pid, SIGKILL) != 0) return fail("kill: " + base::os_error_text(errno));
    return {};
  }

  Result<void> write_stdin(std::string_view bytes) override {
    // Held for the whole write, so concurrent writes do not mix and the descriptor cannot be
    // closed midway. A full pipe blocks here, and close_stdin() then waits too; kill() uses the
    // other mutex and still gets through.
    std::lock_guard lock(stdin_mutex_);
    if (stdin_fd_ < 0) return fail("standard input is closed");
    if (auto written = base::write_all(stdin_fd_, bytes); !written) return fail("write: " + written.error());
    return {};
  }

  void close_stdin() override {
    std::lock_guard lock(stdin_mutex_);
    Pipe::close_fd(stdin_fd_);
  }

 private:
  std::shared_ptr<ProcessState> process_;
  std::mutex stdin_mutex_;
  int stdin_fd_;
};

// Runs on its own detached thread, so it shares ownership of the process state and events, and it
// owns and closes both descriptors. Index 0 is standard output and 1 is standard error throughout.
void read_output(std::shared_ptr<ProcessState> process, std::shared_ptr<ChildEvents> events, int out_fd, int err_fd) {
  std::array<int, 2> fds{out_fd, err_fd};
  std::array<std::string, 2> partial;
  std::array<char, 65536> buffer;
  // Pushes each complete line without its line break and keeps the rest for the next read:
  // "a\nb\nc" gives "a" and "b" and leaves "c". At the end of the stream the leftover is pushed as
  // a last line.
  auto flush_lines = [&](int which, bool at_end) {
    auto& text = partial[std::size_t(which)];
    auto kind = which == 0 ? ChildEvent::Kind::Stdout : ChildEvent::Kind::Stderr;
    std::size_t start = 0;
    for (;;) {
      auto nl = text.find('\n', start);
      if (nl == std::string::npos) break;
      events->push(ChildEvent{kind, text.substr(start, nl - start), {}, {}});
      start = nl + 1;
    }
    text.erase(0, start);
    while (text.size() >= kMaxLine) {
      events->push(ChildEvent{kind, text.substr(0, kMaxLine), {}, {}});
      text.erase(0, kMaxLine);
    }
    if (at_end && !text.empty()) {
      events->push(ChildEvent{kind, std::move(text), {}, {}});
      text.clear();
    }
  };
  while (fds[0] >= 0 || fds[1] >= 0) {
    // A closed stream has descriptor -1, which poll skips with revents 0, so the other stream can
    // go on alone.
    std::array<pollfd, 2> polls{pollfd{fds[0], POLLIN, 0}, pollfd{fds[1], POLLIN, 0}};
    if (::poll(polls.data(), polls.size(), -1) < 0) {
      if (errno == EINTR) continue;
      events->push(ChildEvent{ChildEvent::Kind::Error, "poll: " + base::os_error_text(errno), {}, {}});
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any revents value leads to a read, not just POLLIN: on a hang-up, read still returns the
      // buffered bytes first and then 0.
      if (fds[std::size_t(i)] < 0 || polls[std::size_t(i)].revents == 0) continue;
      ssize_t n = ::read(fds[std::size_t(i)], buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // A read error ends the stream just as end of file does, after the partial line is
      // delivered.
      if (n <= 0) {
        flush_lines(i, true);
        Pipe::close_fd(fds[std::size_t(i)]);
        continue;
      }
      partial[std::size_t(i)].append(buffer.data(), std::size_t(n));
      flush_lines(i, false);
    }
  }
  for (auto& fd : fds) Pipe::close_fd(fd);
  ChildEvent terminated{ChildEvent::Kind::Terminated, {}, {}, {}};
  // Reached after both streams are closed, so Terminated follows all output. A grandchild that
  // keeps an output stream open delays it.
  process->wait_and_reap(terminated);
  events->push(std::move(terminated));
}

// Builds the child's NAME=value list. The map gives each name one value, with the command's own
// entries written last so that they win over inherited ones. Splitting at the first = keeps later
// ones in the value: A=b=c is A with b=c.
std::vector<std::string> environment_for(const ChildCommand& command) {
  std::map<std::string, std::string> env;
  if (!command.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string::npos) continue;
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  for (const auto& [k, v] : command.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

// Starts the child and returns its handle and event queue. The program goes to posix_spawn as it
// stands, so PATH is not searched. On failure the pipes close themselves and no thread is started.
Result<Spawned> spawn_child(const ChildCommand& command) {
  if (command.program.empty()) return fail("no program to start");
  Pipe in, out, err;
  for (Pipe* p : {&in, &out, &err}) {
    if (auto opened = p->open(); !opened) return fail(opened.error());
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());

  // Ignored signals survive exec: the program ignores SIGPIPE, the child must not.
  posix_spawnattr_t attr;
  detail::init_child_signal_attrs(attr);

  std::vector<std::string> argv_text{command.program};
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_text, so it must be complete before this loop and outlive the
  // spawn call; growing it could move the strings. The same holds for env_text and envp below.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_text = environment_for(command);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number, so rc is reported rather than errno.
  if (rc != 0) return fail("cannot start " + command.program + ": " + base::os_error_text(rc));

  // The child has its own copies now. If the parent kept the output write ends, the reader would
  // never see end of file and Terminated would never be pushed.
  Pipe::close_fd(in.read);
  Pipe::close_fd(out.write);
  Pipe::close_fd(err.write);
  auto process = std::make_shared<ProcessState>();
  process->pid = pid;
  // The exchange takes the descriptor away from the Pipe, whose destructor would otherwise close
  // it on return. The two read ends go to the reader thread in the same way.
  auto child = std::make_shared<PosixChild>(process, std::exchange(in.write, -1));
  auto events = std::make_shared<ChildEvents>();
  std::thread(read_output, process, events, std::exchange(out.read, -1), std::exchange(err.read, -1)).detach();
  return Spawned{child, events};
}

}  // namespace pelnara::shell
