/*
 * Exchanges one line of JSON for another with a peer process over a Unix-domain socket named after
 * its class. Attaching connects once through connect_to and stores the peer's pid with the
 * socket's device, inode and change time. A request connects afresh, compares those four values
 * with the stored ones before it sends anything, then runs send_all, read_line and parse_answer in
 * that order. No descriptor is kept between requests, and requests change nothing in the Object,
 * so they need no lock.
 */
#include "pelnara/engine/automation.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>

#include "pelnara/base/file_io.hpp"
#include "pelnara/base/result.hpp"

namespace pelnara::engine::automation {

namespace fs = std::filesystem;
using base::os_error_text;

namespace {

// Deepest nesting accepted in an answer. The outer {"ok": ...} object counts as level 1, so the
// value inside may nest 63 levels.
constexpr int kMaxNesting = 64;

// An unset variable and an empty one look the same to the caller, so registry_folder falls through
// to its next choice for both.
std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// Sole owner of a descriptor. A move leaves -1 behind, so the descriptor is closed exactly once,
// even when connect_to returns its guard inside a Result.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket& operator=(Socket&&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Tells one serving of a socket path from a later one: the pid names the peer, the other fields
// the socket file itself.
struct PeerIdentity {
  pid_t pid = 0;
  dev_t device = 0;
  ino_t inode = 0;
  // Inode numbers are reused at once on some file systems; the change time
  // tells a socket bound later apart.
  long long changed_ns = 0;
};

// Fills identity only on success; after a failure it keeps its old contents. lstat looks at the
// entry itself, so a symbolic link in the registry is refused even when it points to a socket.
Result<Socket> connect_to(const fs::path& path, PeerIdentity& identity) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail("not running (" + os_error_text(errno) + ")");
  if (!S_ISSOCK(st.st_mode)) return fail("not running (no socket)");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The copy below takes size() + 1 bytes, so a path as long as sun_path would leave no room for
  // its terminating zero.
  if (text.size() >= sizeof(address.sun_path)) return fail("automation socket path is too long");
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(os_error_text(errno));
  // From here on every early return closes fd through the guard.
  Socket guard(fd);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail("not running (" + os_error_text(errno) + ")");
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return fail(os_error_text(errno));
  // Only a peer of our own user may receive the scripts we send.
  if (credentials.uid != ::geteuid()) return fail("automation peer runs as another user");
  identity = {credentials.pid, st.st_dev, st.st_ino,
              static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec};
  return guard;
}

// Loops because send may take only part of the data. On failure errno is left for the caller,
// which puts it in its message. MSG_NOSIGNAL turns a peer that has hung up into an EPIPE error
// instead of a SIGPIPE that would end the process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One line, newline excluded; bounded in length and, for property reads, in time.
Result<std::string> read_line(int fd, std::size_t limit, std::chrono::milliseconds timeout) {
  using clock = std::chrono::steady_clock;
  // A zero timeout means no deadline: wait stays -1 and poll blocks until the peer answers or
  // hangs up. Object::call relies on this.
  const bool timed = timeout.count() > 0;
  const auto deadline = clock::now() + timeout;
  std::string line;
  char buffer[65536];
  for (;;) {
    int wait = -1;
    if (timed) {
      // Recomputed on every pass, so a peer that trickles bytes cannot stretch the deadline. The
      // cast drops fractions: with 0.4 ms left this is 0 and the read gives up.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) return fail("automation peer did not answer in time");
      // poll takes an int. A longer wait is cut to 1 << 30 ms, and the loop then goes on with the
      // rest.
      wait = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    // Not a failure yet; the deadline test at the top of the loop decides.
    if (ready == 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    // Also reached when part of a line has arrived: without its newline an answer is incomplete
    // and is dropped.
    if (n == 0) return fail("automation peer closed the connection without an answer");
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    auto newline = chunk.find('\n');
    std::size_t take = newline == std::string_view::npos ? chunk.size() : newline;
    // Tested before appending, so line never grows past limit; an answer of exactly limit bytes
    // passes.
    if (line.size() + take > limit) return fail("automation answer is longer than " + std::to_string(limit) + " bytes");
    line.append(chunk.substr(0, take));
    // Bytes after the newline are discarded, since a connection carries a single answer.
    if (newline != std::string_view::npos) return line;
  }
}

// nlohmann parses iteratively, but deep values are still costly to build and
// free; a peer has no reason to send any.
bool nesting_within(std::string_view text, int limit) {
  // Brackets inside strings don't count, and an escaped quote doesn't end a string:
  // {"ok":["[\"["]} reaches depth 2. Mismatched brackets are left to the parser.
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

Result<nlohmann::json> parse_answer(const std::string& line) {
  if (!nesting_within(line, kMaxNesting)) return fail("automation answer is nested too deeply");
  // With exceptions switched off, malformed text comes back as a discarded value, which the next
  // line tests.
  nlohmann::json answer = nlohmann::json::parse(line, nullptr, false);
  if (answer.is_discarded()) return fail("automation answer is not JSON");
  // Exactly one key is allowed, so an answer with both "ok" and "error" is refused rather than
  // guessed at.
  if (!answer.is_object() || answer.size() != 1)
    return fail("automation answer is not {\"ok\": ...} or {\"error\": ...}");
  // {"ok": null} is a success whose value is null.
  if (auto ok = answer.find("ok"); ok != answer.end()) return std::move(*ok);
  if (auto error = answer.find("error"); error != answer.end() && error->is_string())
    return fail(error->get<std::string>());
  return fail("automation answer is not {\"ok\": ...} or {\"error\": ...}");
}

}  // namespace

fs::path registry_folder() {
  if (auto dir = env_or_empty("PELNARA_AUTOMATION_DIR"); !dir.empty()) return dir;
  if (auto runtime = env_or_empty("XDG_RUNTIME_DIR"); !runtime.empty()) return fs::path(runtime) / "pelnara-automation";
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  // The temp folder is shared between users, so the uid keeps their registries apart.
  return temp / ("pelnara-automation-" + std::to_string(::geteuid()));
}

Result<void> initialise() {
  fs::path folder = registry_folder();
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  if (folder.has_parent_path()) {
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return fail("cannot create " + folder.parent_path().string() + ": " + ec.message());
  }
  // Plain mkdir sets the private mode at creation, whereas the parents above get the default one.
  // EEXIST is accepted because another process may create the folder after the is_directory test.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("cannot create " + folder.string() + ": " + os_error_text(errno));
  return {};
}

std::vector<std::string> registered_class_names() {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(registry_folder(), ec), end;
  // An error while stepping ends the loop and keeps the names found so far; a failed status query,
  // held in its own error code, skips just that entry.
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code status_error;
    if (it->is_socket(status_error)) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::shared_ptr<const Object>> attach_active_object(std::string_view class_name, const Limits& limits) {
  // The name becomes a single path component; these tests keep the path inside the registry
  // folder.
  if (class_name.empty() || class_name.find('/') != std::string_view::npos || class_name == "." || class_name == "..")
    return fail("no such class name: " + std::string(class_name));
  fs::path path = registry_folder() / std::string(class_name);
  PeerIdentity identity;
  // This connection only proves that a peer is serving and yields its identity; it closes on
  // return without carrying a request.
  auto connected = connect_to(path, identity);
  if (!connected) return fail(connected.error());
  auto object = std::shared_ptr<Object>(new Object());
  object->class_name_ = std::string(class_name);
  object->socket_path_ = path;
  object->limits_ = limits;
  object->peer_pid_ = identity.pid;
  object->socket_device_ = identity.device;
  object->socket_inode_ = identity.inode;
  object->socket_changed_ns_ = identity.changed_ns;
  return object;
}

Result<nlohmann::json> Object::request(const nlohmann::json& message, std::chrono::milliseconds timeout) const {
  PeerIdentity identity;
  auto connection = connect_to(socket_path_, identity);
  if (!connection) return fail(connection.error());
  if (identity.pid != peer_pid_ || identity.device != socket_device_ || identity.inode != socket_inode_ ||
      identity.changed_ns != socket_changed_ns_)
    return fail("the attached object is no longer running");
  std::string line;
  // The strict handler throws on text that is not UTF-8, which property, method or arg may
  // contain.
  try {
    line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return fail("automation request is not valid UTF-8");
  }
  // dump without indentation writes no line breaks and escapes those inside strings, so this
  // newline is the only one and ends the request.
  line.push_back('\n');
  if (!send_all(connection->fd(), line)) return fail("automation peer: " + os_error_text(errno));
  auto answer = read_line(connection->fd(), limits_.max_answer_bytes, timeout);
  if (!answer) return fail(answer.error());
  return parse_answer(*answer);
}

Result<nlohmann::json> Object::get(std::string_view property) const {
  return request({{"get", property}}, limits_.property_timeout);
}

Result<nlohmann::json> Object::call(std::string_view method, std::string_view arg) const {
  return request({{"call", method}, {"arg", arg}}, std::chrono::milliseconds(0));
}

}  // namespace pelnara::engine::automation
