// One running instance per user: the first start listens on a Unix-domain
// socket; a later start hands its arguments and working folder over and
// ends with exit code 0 before any window exists.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "pelnara/base/file_io.hpp"
#include "pelnara/shell/plugins.hpp"
#include "run_program.hpp"

namespace pelnara::shell {

namespace {

// Largest hand-over read_all accepts, in bytes; exactly this many still pass.
constexpr std::size_t kMaxMessage = 1 << 20;
// Limit for one wait in wait_for, not for a whole transfer: each chunk sent or received starts it
// afresh.
constexpr int kTimeoutMs = 5000;

Result<sockaddr_un> address_of(const std::filesystem::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as the array is refused too, since the terminating zero needs the last byte.
  if (socket.string().size() >= sizeof addr.sun_path) return fail("socket path too long: " + socket.string());
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// False means a timeout or a poll error. A hang-up or socket error also counts as ready, and the
// send or recv that follows then reports it.
bool wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, kTimeoutMs);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

Result<void> send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!wait_for(fd, POLLOUT)) return fail("timed out");
    // With MSG_NOSIGNAL a peer that has gone away gives an error here instead of a SIGPIPE that
    // could end the program.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(base::os_error_text(errno));
    data.remove_prefix(std::size_t(n));
  }
  return {};
}

// Everything until the peer closes its side, bounded.
Result<std::string> read_all(int fd) {
  std::string data;
  char buffer[65536];
  for (;;) {
    if (!wait_for(fd, POLLIN)) return fail("timed out");
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(base::os_error_text(errno));
    if (n == 0) return data;
    if (data.size() + std::size_t(n) > kMaxMessage) return fail("message too long");
    data.append(buffer, std::size_t(n));
  }
}


// Empty when the folder cannot be determined, for example because it has been removed; the
// hand-over goes ahead without it.
std::string working_folder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// Owns the listening descriptor and the thread that accepts on it. Clients are served one after
// another on that thread. The App must outlive the listener, which holds only a reference.
class Listener {
 public:
  Listener(App& app, SingleInstanceCallback callback, int fd, std::filesystem::path socket)
      : app_(app), callback_(std::move(callback)), fd_(fd), socket_(std::move(socket)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      wake_read_ = fds[0];
      wake_write_ = fds[1];
    }
    // Started last, when the descriptors that serve() reads are set.
    thread_ = std::thread([this] { serve(); });
  }
  ~Listener() { stop(); }

  // Called by the plug-in's stop step and again by the destructor; the exchange lets only the
  // first call do the work. The thread is woken and joined before any descriptor is closed, so
  // serve() cannot poll a number that has been closed or reused.
  void stop() {
    if (stopped_.exchange(true)) return;
    if (wake_write_ >= 0) (void)!::write(wake_write_, "x", 1);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    // Only our own socket: a later instance may have replaced it.
    struct stat st{};
    if (::stat(socket_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(socket_.c_str());
    if (wake_read_ >= 0) ::close(wake_read_);
    if (wake_write_ >= 0) ::close(wake_write_);
  }
  // Called after the thread has started, which is fine because only stop() reads the inode.
  void set_inode(ino_t inode) { inode_ = inode; }

 private:
  void serve() {
    for (;;) {
      pollfd polls[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      if (::poll(polls, wake_read_ >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the listening socket, so a stop wins over a client that is already
      // waiting. When the pipe is not polled, revents stays 0.
      if (polls[1].revents) return;
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      handle(client);
      ::close(client);
    }
  }

  // Each early return closes the connection without the "ok", which the sender reports as a
  // refused hand-over.
  void handle(int client) {
    // Only the same user may hand us arguments.
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) return;
    auto text = read_all(client);
    if (!text) return;
    // With exceptions turned off, bad JSON gives a discarded value, which is_object() then
    // rejects.
    Json message = Json::parse(*text, nullptr, false);
    if (!message.is_object() || !message.contains("args") || !message["args"].is_array()) return;
    std::vector<std::string> args;
    for (const auto& a : message["args"]) {
      if (!a.is_string()) return;
      args.push_back(a.get<std::string>());
    }
    std::string cwd = message.contains("cwd") && message["cwd"].is_string() ? message["cwd"].get<std::string>() : "";
    (void)send_all(client, "ok");
    // The count only: a sign-in link carries tokens.
    std::fprintf(stderr, "single-instance: a second start handed over %zu arguments\n", args.size());
    App* app = &app_;
    auto callback = callback_;
    // The callback goes through run_on_main instead of running on the listener thread. The lambda
    // holds its own copy of the callback and a pointer to the App, so it does not depend on this
    // Listener still existing.
    app_.run_on_main([app, callback, args = std::move(args), cwd = std::move(cwd)]() mutable {
      if (callback) callback(*app, std::move(args), std::move(cwd));
    });
  }

  App& app_;
  SingleInstanceCallback callback_;
  int fd_;
  std::filesystem::path socket_;
  ino_t inode_ = 0;
  int wake_read_ = -1, wake_write_ = -1;
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

// The caller owns the returned descriptor. Binding fails when the path already exists, even if
// nobody listens there; the start step relies on this to notice a leftover socket.
Result<int> bind_socket(const std::filesystem::path& socket) {
  auto addr = address_of(socket);
  if (!addr) return fail(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket: " + base::os_error_text(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd, 16) != 0) {
    // Saved first, since close may change errno.
    int err = errno;
    ::close(fd);
    return fail("cannot listen on " + socket.string() + ": " + base::os_error_text(err));
  }
  return fd;
}

}  // namespace

Result<std::filesystem::path> single_instance_socket(const std::string& identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative or empty value is ignored in favour of the private temporary folder. With
  // "/run/user/1000" and the identifier "a.b" the socket is /run/user/1000/a.b.sock.
  if (runtime && *runtime == '/') return std::filesystem::path(runtime) / (identifier + ".sock");
  auto folder = base::private_temp_folder();
  if (!folder) return fail(folder.error());
  return *folder / (identifier + ".sock");
}

// True means the arguments were taken over, false that no instance listens and the caller may
// become it. An error means something is there but the hand-over failed, so the caller must not go
// on to bind.
Result<bool> forward_to_running_instance(const std::filesystem::path& socket, const std::vector<std::string>& args,
                                         const std::string& cwd) {
  auto addr = address_of(socket);
  if (!addr) return fail(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket: " + base::os_error_text(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    int err = errno;
    ::close(fd);
    // ENOENT means no socket file, ECONNREFUSED a file whose listener has gone.
    if (err == ENOENT || err == ECONNREFUSED) return false;  // nobody listens
    return fail("cannot reach the running instance: " + base::os_error_text(err));
  }
  Json message = {{"args", args}, {"cwd", cwd}};
  // Arguments need not be valid UTF-8; without the replace handler dump would throw on such bytes.
  auto sent = send_all(fd, message.dump(-1, ' ', false, Json::error_handler_t::replace));
  // The listener reads until end of stream, so without this half-close both sides would wait for
  // each other until the timeout.
  if (sent) ::shutdown(fd, SHUT_WR);
  auto ack = sent ? read_all(fd) : Result<std::string>(fail(sent.error()));
  ::close(fd);
  if (!ack) return fail("the running instance did not answer: " + ack.error());
  if (*ack != "ok") return fail("the running instance refused the hand-over");
  return true;
}

Plugin single_instance_plugin(SingleInstanceCallback callback) {
  Plugin p{"single-instance", "", {}, {}, {}};
  // The start and stop functions share this one slot. It stays empty until start has bound the
  // socket.
  auto listener = std::make_shared<std::unique_ptr<Listener>>();
  p.start = [callback, listener](App& app) -> Result<void> {
    auto socket = single_instance_socket(app.context().config.identifier);
    if (!socket) return fail(socket.error());
    // With a leftover socket the first round finds nobody listening, fails to bind and removes the
    // file; the second finds no file and binds. Without one, the first round is enough.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto forwarded = forward_to_running_instance(*socket, detail::own_arguments(), working_folder());
      if (!forwarded) return fail(forwarded.error());
      if (*forwarded) {
        // _Exit does not flush the standard streams, so buffered output would be lost.
        std::fflush(stdout);
        std::fflush(stderr);
        // Nothing of this start may run on: no window, no setup step.
        std::_Exit(0);
      }
      auto fd = bind_socket(*socket);
      if (fd) {
        *listener = std::make_unique<Listener>(app, callback, *fd, *socket);
        struct stat st{};
        if (::stat(socket->c_str(), &st) == 0) (*listener)->set_inode(st.st_ino);
        return {};
      }
      // A socket left behind by an instance that ended without removing it.
      ::unlink(socket->c_str());
    }
    return fail("cannot become the running instance at " + socket->string());
  };
  p.stop = [listener](App&) {
    if (*listener) (*listener)->stop();
  };
  return p;
}

}  // namespace pelnara::shell
