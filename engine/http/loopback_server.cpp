#include "loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

#include <httplib.h>

#include "peer_owner.hpp"
#include "pelnara/base/console.hpp"
#include "work_places.hpp"

// HttpServer below serves connections through the library's
// protected request processing, whose behaviour (when it reads, what it
// calls back, when it writes) it relies on. That was checked against this
// release, Debian's; another release must be checked again before it builds.
static_assert(std::string_view(CPPHTTPLIB_VERSION) == "0.11.4",
              "cpp-httplib changed: check LoopbackServer's use of process_request against it");

namespace pelnara::engine::http {

namespace console = base::console;
namespace {

// One thread per connection, reused when idle. A fixed pool would let slow
// synchronous work or idle keep-alive connections hold up polling requests.
// When every thread is busy, only `max_waiting` connections may wait.
class ConnectionThreads {
 public:
  ConnectionThreads(std::size_t max_threads, std::size_t max_waiting)
      : max_threads_(max_threads), max_waiting_(max_waiting) {}
  ~ConnectionThreads() { shutdown(); }

  // False, and nothing queued, when the connection would wait beyond the limit.
  bool enqueue(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      if (threads_.size() >= max_threads_ && tasks_.size() >= idle_ + max_waiting_) return false;
      tasks_.push_back(std::move(fn));
      if (idle_ < tasks_.size() && threads_.size() < max_threads_) {
        threads_.emplace_back([this] { work(); });
      }
    }
    ready_.notify_one();
    return true;
  }

  void shutdown() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      threads.swap(threads_);
    }
    ready_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (tasks_.empty()) return;  // stopping
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  const std::size_t max_threads_;
  const std::size_t max_waiting_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

using SteadyClock = std::chrono::steady_clock;

constexpr int kReadTimeoutMs = 5000;
constexpr int kWriteTimeoutMs = 5000;
constexpr int kKeepAliveTimeoutMs = 5000;
constexpr int kKeepAliveMaxRequests = 5;
// The request line and headers together; the library checks single lines
// only after it has buffered them.
constexpr std::size_t kMaxHeadBytes = 64 << 10;
// After a refused body the client may still be sending it: it is discarded
// for this long so that the client reads the reply instead of a reset.
constexpr auto kDiscardAfterRefusal = std::chrono::seconds(1);

bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// Set while reading a body without an announced length runs into the body
// limit, for the error reply of the request served on this thread.
thread_local bool t_body_over_limit = false;

// A connection as the HTTP library's request processing sees it. Unlike the
// library's own stream it keeps writing after the client has closed its
// sending side, so a client that half-closes still gets its reply. It also
// holds each request to the head deadline and to the head and body limits:
// past them a read fails, as at end of input.
class ConnectionStream : public httplib::Stream {
 public:
  explicit ConnectionStream(int fd) : fd_(fd) {}

  // The next request's head must be complete by `deadline`.
  void start_request(SteadyClock::time_point deadline) {
    head_deadline_ = deadline;
    in_head_ = true;
    request_bytes_ = 0;
    t_body_over_limit = false;
  }
  void head_complete() {
    in_head_ = false;
    request_bytes_ = 0;
  }
  bool head_was_read() const { return !in_head_; }

  bool is_readable() const override { return begin_ < end_ || wait_readable(); }
  bool is_writable() const override { return wait_for(fd_, POLLOUT, kWriteTimeoutMs); }

  ssize_t read(char* ptr, size_t size) override {
    const std::size_t limit = in_head_ ? kMaxHeadBytes : kMaxBodyBytes;
    if (request_bytes_ >= limit) {
      if (!in_head_) t_body_over_limit = true;
      return -1;
    }
    if (begin_ == end_) {
      if (!wait_readable()) return -1;
      ssize_t n;
      do {
        n = ::recv(fd_, buffer_, sizeof buffer_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    std::size_t n = std::min({size, end_ - begin_, limit - request_bytes_});
    std::memcpy(ptr, buffer_ + begin_, n);
    begin_ += n;
    request_bytes_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(false, ip, port); }
  socket_t socket() const override { return fd_; }

  // Whether another request arrives within the keep-alive time.
  bool next_request_arrives() const { return begin_ < end_ || wait_for(fd_, POLLIN, kKeepAliveTimeoutMs); }

  // Reads and drops what the client still sends, until it closes or `until`.
  void discard_input(SteadyClock::time_point until) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()).count();
      if (left <= 0 || !wait_for(fd_, POLLIN, static_cast<int>(left))) return;
      ssize_t n = ::recv(fd_, buffer_, sizeof buffer_, 0);
      if (n == 0 || (n < 0 && errno != EINTR)) return;
    }
  }

 private:
  // Data already sent is read even past the deadline: a connection that
  // waited for a thread is not blamed for the wait.
  bool wait_readable() const {
    int timeout_ms = kReadTimeoutMs;
    if (in_head_) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(head_deadline_ - SteadyClock::now()).count();
      timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, kReadTimeoutMs));
    }
    return wait_for(fd_, POLLIN, timeout_ms);
  }

  void address_of(bool peer, std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int r = peer ? ::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length)
                 : ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    if (r != 0 || address.ss_family != AF_INET) return;
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(in->sin_port);
  }

  int fd_;
  char buffer_[4096];
  std::size_t begin_ = 0, end_ = 0;
  SteadyClock::time_point head_deadline_{};
  bool in_head_ = true;
  std::size_t request_bytes_ = 0;
};

std::string json_detail(std::string_view detail) { return Json{{"detail", detail}}.dump(); }

// A body announced larger than the limit, read as the library reads the
// length (so a negative or overflowing one counts as too large, as there).
bool announces_body_over_limit(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return false;
  return std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) > kMaxBodyBytes;
}

void payload_too_large(httplib::Response& res) {
  res.status = 413;
  res.set_content(json_detail("Payload Too Large"), "application/json");
}

bool refuse_body_over_limit(const httplib::Request& req, httplib::Response& res) {
  if (!announces_body_over_limit(req)) return false;
  payload_too_large(res);
  return true;
}

const char* status_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

// The jobs queued by the request being processed on this thread. The
// library calls the request handler with no way to pass them along, so the
// connection lends its list for the length of one request.
thread_local JobsAfterReply* t_jobs_after_reply = nullptr;

void start_jobs(JobsAfterReply& jobs) {
  for (auto& job : jobs) work_places().start_job(std::move(job));
  jobs.clear();
}

// The library's server with the Engine's connections: its protected request
// processing runs on a ConnectionStream, one request after the other.
class HttpServer : public httplib::Server {
 public:
  HttpServer(std::chrono::milliseconds head_deadline, LoopbackServer::Answer answer)
      : head_deadline_(head_deadline), answer_(std::move(answer)) {
    set_tcp_nodelay(true);
    set_payload_max_length(kMaxBodyBytes);
    // Both run after the head, before the library reads the body.
    set_expect_100_continue_handler([](const httplib::Request& req, httplib::Response& res) {
      if (!refuse_body_over_limit(req, res)) return 100;
      // The library writes this reply without working out its length.
      res.set_header("Content-Length", std::to_string(res.body.size()));
      return res.status;
    });
    set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      return refuse_body_over_limit(req, res) ? HandlerResponse::Handled : HandlerResponse::Unhandled;
    });
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply = answer_(req, *t_jobs_after_reply);
      res.status = reply.status;
      for (auto& [name, value] : reply.headers) res.set_header(name, value);
      if (!reply.body.empty() || !reply.content_type.empty()) res.set_content(reply.body, reply.content_type);
    };
    Get(".*", handler);
    Post(".*", handler);
    Put(".*", handler);
    Patch(".*", handler);
    Delete(".*", handler);
    Options(".*", handler);
    // Requests the catch-all handlers never see (methods the server does not
    // route) still answer in the same JSON form.
    set_error_handler(HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
      if (t_body_over_limit) {
        payload_too_large(res);
        return HandlerResponse::Handled;
      }
      if (!res.body.empty() || res.status != 404) return HandlerResponse::Unhandled;
      res.set_content(R"({"detail":"Not Found"})", "application/json");
      return HandlerResponse::Handled;
    }));
    set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      res.status = 500;
      res.set_content("Internal Server Error", "text/plain; charset=utf-8");
    });
    set_logger([](const httplib::Request& req, const httplib::Response& res) {
      console::out_line("INFO:     " + req.remote_addr + ":" + std::to_string(req.remote_port) + " - \"" +
                        console::printable(req.method) + " " + console::printable(req.target) + " " +
                        console::printable(req.version) + "\" " + std::to_string(res.status) + " " +
                        status_phrase(res.status));
    });
  }

  // Serves the requests of one connection accepted at `accepted`, then
  // closes it.
  void serve_connection(int fd, SteadyClock::time_point accepted) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ConnectionStream stream(fd);
    bool body_refused = false;
    auto head_read = [&](httplib::Request& req) {
      stream.head_complete();
      if (announces_body_over_limit(req)) {
        body_refused = true;
        // The reply then says that the connection closes.
        req.headers.erase("Connection");
        req.headers.emplace("Connection", "close");
      }
    };
    JobsAfterReply jobs;
    for (int left = kKeepAliveMaxRequests; left > 0; --left) {
      if (left < kKeepAliveMaxRequests && !stream.next_request_arrives()) break;
      stream.start_request((left == kKeepAliveMaxRequests ? accepted : SteadyClock::now()) + head_deadline_);
      bool closed = false;
      t_jobs_after_reply = &jobs;
      bool served = process_request(stream, left == 1, closed, head_read);
      t_jobs_after_reply = nullptr;
      // The reply has been written (or could not be): the request's jobs start.
      start_jobs(jobs);
      body_refused = body_refused || t_body_over_limit;
      // A head cut short (deadline, size) or malformed ends the connection.
      if (!served || closed || body_refused || !stream.head_was_read()) break;
    }
    ::shutdown(fd, SHUT_WR);
    if (body_refused) stream.discard_input(SteadyClock::now() + kDiscardAfterRefusal);
    ::close(fd);
  }

 private:
  const std::chrono::milliseconds head_deadline_;
  const LoopbackServer::Answer answer_;
};

// A connection beyond the waiting limit, answered from the accepting thread
// without waiting for anything.
void refuse_busy(int fd) {
  static const std::string reply = [] {
    const std::string body = json_detail("Service Unavailable");
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }();
  (void)::send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  // Unread request bytes would turn the close into a reset.
  char scratch[4096];
  for (int i = 0; i < 16 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(fd);
}

}  // namespace

struct LoopbackServer::Impl {
  Impl(ConnectionLimits connection_limits, Answer answer)
      : limits(connection_limits), server(limits.head_deadline, std::move(answer)) {}

  // Whether the other end of an accepted connection belongs to the user who
  // runs the Engine. Any local account can derive the bridge key, so this
  // is what keeps other users out; it runs before anything is read, so
  // their connections take no thread and no waiting place either.
  bool same_user(int fd) {
    if (!peers || !peers->available()) return true;  // no diagnostics: told once at bind
    return peers->owner_of_peer(fd) == own_uid;
  }

  const ConnectionLimits limits;
  HttpServer server;
  int listen_fd = -1;
  std::atomic<bool> stopping{false};
  // Used by the accepting thread only.
  std::unique_ptr<PeerOwners> peers;
  const uid_t own_uid = ::geteuid();
};

LoopbackServer::LoopbackServer(ConnectionLimits limits, Answer answer)
    : impl_(std::make_unique<Impl>(limits, std::move(answer))) {}

LoopbackServer::~LoopbackServer() = default;

// The listening socket is the Engine's own: the library would listen with a
// backlog of 5, which turns bursts of new connections into SYN retries of a
// second or more, and it gives no way to serve a connection whose client has
// closed its sending side.
Result<std::uint16_t> LoopbackServer::bind_loopback() {
  auto socket_fault = [](const char* what) { return fail(std::string(what) + " 127.0.0.1: " + std::strerror(errno)); };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return socket_fault("cannot create a socket for");
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;  // the system picks the port; no gap between choosing and binding
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    auto error = socket_fault("cannot listen on");
    ::close(fd);
    return error;
  }
  impl_->listen_fd = fd;
  impl_->peers = std::make_unique<PeerOwners>();
  if (!impl_->peers->available()) {
    console::err_line("WARNING:  Socket diagnostics are missing (" + impl_->peers->unavailable_reason() +
                      "), so connections of other users are not refused");
  }
  return ntohs(address.sin_port);
}

bool LoopbackServer::serve() {
  if (impl_->listen_fd < 0) return false;
  ConnectionThreads connections(impl_->limits.threads, impl_->limits.waiting);
  while (!impl_->stopping) {
    int fd = ::accept4(impl_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      if (!impl_->same_user(fd)) {
        ::close(fd);
        continue;
      }
      const auto accepted = SteadyClock::now();
      if (!connections.enqueue([this, fd, accepted] { impl_->server.serve_connection(fd, accepted); })) {
        refuse_busy(fd);
      }
      continue;
    }
    if (impl_->stopping) break;
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // out of descriptors: let connections end
      continue;
    }
    console::err_line("ERROR:    accept failed: " + std::string(std::strerror(errno)));
    return false;
  }
  connections.shutdown();
  ::close(impl_->listen_fd);
  impl_->listen_fd = -1;
  return true;
}

void LoopbackServer::stop() {
  impl_->stopping = true;
  if (impl_->listen_fd >= 0) ::shutdown(impl_->listen_fd, SHUT_RDWR);  // wakes accept()
}

}  // namespace pelnara::engine::http
