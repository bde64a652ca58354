/*
 * Serves HTTP on a loopback socket and turns each request into a call of a registered route's
 * handler. The accept loop queues connections on a thread pool; a pool thread reads them through a
 * stream with its own limits, and the HTTP library parses each request and calls back into the
 * dispatcher. That finds the route, runs its router's checks, validates the body and runs the
 * handler. Jobs a handler leaves behind wait in a thread-local list until the reply is logged or
 * the connection ends. bind_loopback() must succeed before serve(), which runs until stop().
 */
#include "application.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>

#include <httplib.h>

#include "console.hpp"
#include "fault_text.hpp"
#include "pelnara/build_settings.hpp"
#include "work_places.hpp"

namespace pelnara::engine {

Reply Reply::json(const Json& value, int status) {
  Reply r;
  r.status = status;
  // The replace handler puts U+FFFD in place of invalid UTF-8; with the default handler dump()
  // would throw on such a string.
  r.body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  return r;
}

Reply Reply::text(std::string body, int status, std::string content_type) {
  Reply r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}

namespace {

// Background jobs whose request has been answered; started once the reply
// is written (from the access logger), or when the connection ends if the
// reply could not be written.
thread_local std::vector<std::function<void()>> t_jobs_after_reply;

// The list is emptied before the first job starts, so the second call on the same thread, at the
// end of the connection, cannot start a job twice.
void start_jobs_after_reply() {
  auto jobs = std::move(t_jobs_after_reply);
  t_jobs_after_reply.clear();
  for (auto& job : jobs) work_places().start_job(std::move(job));
}

// One thread per connection, reused when idle. A fixed pool would let slow
// synchronous work or idle keep-alive connections hold up polling requests.
// When every thread is busy, only `max_waiting` connections may wait.
class ConnectionThreads {
 public:
  ConnectionThreads(std::size_t max_threads, std::size_t max_waiting)
      : max_threads_(max_threads), max_waiting_(max_waiting) {}
  // Joins the workers. After an explicit shutdown() there are no threads left to join, so calling
  // it twice does no harm.
  ~ConnectionThreads() { shutdown(); }

  // False, and nothing queued, when the connection would wait beyond the limit.
  bool enqueue(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      // Idle threads raise the limit because each will take a queued task once it wakes. With a
      // full pool, 2 threads idle and max_waiting_ 3, five tasks may be queued and the sixth is
      // refused.
      if (threads_.size() >= max_threads_ && tasks_.size() >= idle_ + max_waiting_) return false;
      tasks_.push_back(std::move(fn));
      // A woken thread counts as idle until it gets the lock, so the queue is compared with the
      // idle count rather than testing for zero. One idle thread and two queued tasks start a
      // second thread; otherwise the second task would wait for the first connection to end.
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
      // The threads are taken out under the lock but joined outside it: a worker needs the mutex
      // to leave its wait, so joining while holding it would deadlock.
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
      // After a stop the queued tasks are still taken first; a worker leaves only when the queue
      // is empty, so each queued connection is served and its descriptor closed.
      if (tasks_.empty()) return;  // stopping
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      // A task lasts as long as its connection, so the lock is not held while it runs.
      lock.unlock();
      task();
      // Picks up jobs whose reply was never logged, before this thread moves on to another
      // connection.
      start_jobs_after_reply();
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
// Limits how long one busy client can keep a thread while other connections wait.
constexpr int kKeepAliveMaxRequests = 5;
// The request line and headers together; the library checks single lines
// only after it has buffered them.
constexpr std::size_t kMaxHeadBytes = 64 << 10;
// After a refused body the client may still be sending it: it is discarded
// for this long so that the client reads the reply instead of a reset.
constexpr auto kDiscardAfterRefusal = std::chrono::seconds(1);

// True means that the next recv or send will not block, not that it will succeed: poll also
// reports a hang-up or an error as ready. A timeout gives false.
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
    // The flag belongs to the thread, not to the stream, so one left by an earlier request or
    // connection has to be cleared here.
    t_body_over_limit = false;
  }
  // Restarts the count so that the body gets its whole limit, not what the head left over.
  void head_complete() {
    in_head_ = false;
    request_bytes_ = 0;
  }
  // If this is still false after process_request, the head never became complete and the
  // connection cannot be used further.
  bool head_was_read() const { return !in_head_; }

  bool is_readable() const override { return begin_ < end_ || wait_readable(); }
  bool is_writable() const override { return wait_for(fd_, POLLOUT, kWriteTimeoutMs); }

  ssize_t read(char* ptr, size_t size) override {
    // One counter serves both phases; in_head_ decides which limit it is held against.
    const std::size_t limit = in_head_ ? kMaxHeadBytes : kMaxBodyBytes;
    if (request_bytes_ >= limit) {
      // Only a body sets the flag. A head that uses up its limit just fails the read, and
      // serve_connection ends the connection because the head was not read.
      if (!in_head_) t_body_over_limit = true;
      return -1;
    }
    // The socket is read only when the buffer is used up. Bytes of a following request that came
    // in with this one stay buffered, which is why next_request_arrives looks at the buffer first.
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
    // Takes the least of what was asked for, what is buffered and what the limit leaves. After
    // 65,000 head bytes the limit of 65,536 leaves 536, and once those are taken the next read
    // fails.
    std::size_t n = std::min({size, end_ - begin_, limit - request_bytes_});
    std::memcpy(ptr, buffer_ + begin_, n);
    begin_ += n;
    request_bytes_ += n;
    return static_cast<ssize_t>(n);
  }

  // May send less than `size`; the caller gets the count and has to send the rest.
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      // MSG_NOSIGNAL makes a send to a closed peer fail with an error; otherwise SIGPIPE would end
      // the process by default.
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
      // The time left is worked out anew on each pass, so a client that sends in small pieces
      // cannot stretch the wait past `until`.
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
      // Rounds up, so that 0.4 ms left waits 1 ms; cutting it to 0 would give up before the
      // deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(head_deadline_ - SteadyClock::now()).count();
      // A deadline 200 ms in the past gives 0, a poll that only looks at what has already arrived;
      // one 12 s ahead gives the 5000 ms read timeout.
      timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, kReadTimeoutMs));
    }
    return wait_for(fd_, POLLIN, timeout_ms);
  }

  void address_of(bool peer, std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int r = peer ? ::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length)
                 : ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    // ip and port keep the caller's values when the lookup fails or the address is not IPv4.
    if (r != 0 || address.ss_family != AF_INET) return;
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(in->sin_port);
  }

  // Borrowed: serve_connection closes the descriptor, not the stream.
  int fd_;
  // Holds the unread bytes from begin_ up to end_. discard_input overwrites it, so that may run
  // only after the last request.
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
  // strtoull turns "-1" into the largest unsigned value and an overflowing number into the same,
  // so both are over the limit. Text without digits gives 0 and passes, and so does a length equal
  // to the limit.
  return std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) > kMaxBodyBytes;
}

void payload_too_large(httplib::Response& res) {
  res.status = 413;
  res.set_content(json_detail("Payload Too Large"), "application/json");
}

// Writes to the response only when it refuses; otherwise `res` stays untouched for the route.
bool refuse_body_over_limit(const httplib::Request& req, httplib::Response& res) {
  if (!announces_body_over_limit(req)) return false;
  payload_too_large(res);
  return true;
}

// Derives from the library's server to reach its protected process_request, which parses and
// answers one request on any Stream. The library's own listening loop is not used.
class LoopbackServer : public httplib::Server {
 public:
  explicit LoopbackServer(std::chrono::milliseconds head_deadline) : head_deadline_(head_deadline) {
    // Both run after the head, before the library reads the body.
    set_expect_100_continue_handler([](const httplib::Request& req, httplib::Response& res) {
      // 100 tells the client to go on and send its body; the 413 is sent as the final answer
      // instead.
      return refuse_body_over_limit(req, res) ? res.status : 100;
    });
    set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      return refuse_body_over_limit(req, res) ? HandlerResponse::Handled : HandlerResponse::Unhandled;
    });
  }

  // Serves the requests of one connection accepted at `accepted`, then
  // closes it.
  void serve_connection(int fd, SteadyClock::time_point accepted) {
    // Without TCP_NODELAY the kernel may hold back a small packet until an earlier one is
    // acknowledged.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ConnectionStream stream(fd);
    bool body_refused = false;
    // process_request calls this once the head is parsed, so the reads that follow fall under the
    // body limit.
    auto head_read = [&](httplib::Request& req) {
      stream.head_complete();
      if (announces_body_over_limit(req)) {
        body_refused = true;
        // The reply then says that the connection closes.
        req.headers.erase("Connection");
        // The headers are a multimap: without the erase above, this would stand beside the
        // client's own Connection value.
        req.headers.emplace("Connection", "close");
      }
    };
    for (int left = kKeepAliveMaxRequests; left > 0; --left) {
      // The first request is not awaited here, so a client that connects and stays silent falls
      // under the head deadline, not the keep-alive time.
      if (left < kKeepAliveMaxRequests && !stream.next_request_arrives()) break;
      // For the first request the clock starts at accept and includes the wait for a thread; for
      // later ones it starts when their first bytes are there.
      stream.start_request((left == kKeepAliveMaxRequests ? accepted : SteadyClock::now()) + head_deadline_);
      bool closed = false;
      // On the last permitted request the library is told to close, so the client learns from the
      // reply that no further request will be read.
      bool served = process_request(stream, left == 1, closed, head_read);
      // An announced length was caught in head_read; a body without one shows its size only while
      // it is read, through the thread's flag.
      body_refused = body_refused || t_body_over_limit;
      // A head cut short (deadline, size) or malformed ends the connection.
      if (!served || closed || body_refused || !stream.head_was_read()) break;
    }
    ::shutdown(fd, SHUT_WR);
    // The sending side is shut before this, so the client sees the reply end while the rest of its
    // body is still being taken in.
    if (body_refused) stream.discard_input(SteadyClock::now() + kDiscardAfterRefusal);
    ::close(fd);
  }

 private:
  const std::chrono::milliseconds head_deadline_;
};

// A connection beyond the waiting limit, answered from the accepting thread
// without waiting for anything.
void refuse_busy(int fd) {
  // Built at the first refusal and reused, so later ones cost only the send.
  static const std::string reply = [] {
    const std::string body = json_detail("Service Unavailable");
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }();
  (void)::send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  // Unread request bytes would turn the close into a reset.
  char scratch[4096];
  // At most 16 reads of 4096 bytes, 64 KiB in all, and none of them waits, so the accept loop is
  // held up only briefly.
  for (int i = 0; i < 16 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(fd);
}

// Points into Impl::routers, so it is good only while that vector stays unchanged. Routers must be
// included before requests are served.
struct RouteRef {
  const Router* router;
  const Route* route;
};

// Refers to the library's request and to the route's name, so it must not outlive the dispatch
// call. body_ stays null until dispatch has validated the body, which means that a router's checks
// see null there.
class HttpRequestView : public Request {
 public:
  HttpRequestView(const httplib::Request& http, std::string_view endpoint) : http_(http), endpoint_(endpoint) {}

  std::string_view method() const override { return http_.method; }
  std::string_view path() const override { return http_.path; }
  std::string_view endpoint() const override { return endpoint_; }
  std::optional<std::string> header(const std::string& name) const override {
    if (!http_.has_header(name)) return std::nullopt;
    return http_.get_header_value(name);
  }
  const Json& body() const override { return body_; }
  void start_after_reply(std::function<void()> job) override { jobs_.push_back(std::move(job)); }

  Json body_;
  std::vector<std::function<void()>> jobs_;

 private:
  const httplib::Request& http_;
  std::string_view endpoint_;
};

Json problem(std::string type, Json loc, std::string msg) {
  return Json{{"type", std::move(type)}, {"loc", std::move(loc)}, {"msg", std::move(msg)}};
}

Reply unprocessable(Json problems) { return Reply::json(Json{{"detail", std::move(problems)}}, 422); }

std::string lower(std::string s) {
  // Taking the character as unsigned keeps bytes above 127 from reaching tolower as negative
  // values, which is undefined behaviour.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// No Content-Type, application/json or application/<x>+json.
bool is_json_content(const httplib::Request& req) {
  if (!req.has_header("Content-Type")) return true;
  std::string type = lower(req.get_header_value("Content-Type"));
  // Drops parameters: "application/json; charset=utf-8" becomes "application/json". Without a
  // semicolon find gives npos and substr keeps the whole text.
  type = type.substr(0, type.find(';'));
  auto first = type.find_first_not_of(" \t");
  auto last = type.find_last_not_of(" \t");
  if (first == std::string::npos) return false;
  type = type.substr(first, last - first + 1);
  if (type == "application/json") return true;
  // Accepts "application/problem+json" but not "text/json".
  return type.starts_with("application/") && type.ends_with("+json");
}

const char* kind_name(ModelField::Kind kind) {
  switch (kind) {
    case ModelField::Kind::String: return "string";
    case ModelField::Kind::Integer: return "integer";
    case ModelField::Kind::Number: return "number";
    case ModelField::Kind::Boolean: return "boolean";
    case ModelField::Kind::Array: return "array";
    case ModelField::Kind::Object: return "object";
  }
  return "value";
}

bool has_kind(const Json& v, ModelField::Kind kind) {
  switch (kind) {
    case ModelField::Kind::String: return v.is_string();
    // A value written as 3.0 is held as a float and is no Integer, though it is a Number; 3 is
    // both.
    case ModelField::Kind::Integer: return v.is_number_integer();
    case ModelField::Kind::Number: return v.is_number();
    case ModelField::Kind::Boolean: return v.is_boolean();
    case ModelField::Kind::Array: return v.is_array();
    case ModelField::Kind::Object: return v.is_object();
  }
  return false;
}

// The problems of a body against its route's declaration; empty when none.
Json validate_body(const Route& route, const std::optional<Json>& parsed, bool present) {
  Json problems = Json::array();
  if (!present) {
    problems.push_back(problem("missing", Json::array({"body"}), "Field required"));
    return problems;
  }
  // `parsed` is empty here when the body came with a content type that is not JSON, as dispatch
  // leaves such a body unparsed. It is reported in the same way as a JSON array or string.
  if (!parsed || !parsed->is_object()) {
    problems.push_back(problem("dict_type", Json::array({"body"}), "Input should be a valid dictionary"));
    return problems;
  }
  // A JsonObject route asks for no more than an object. For a model, fields it does not list are
  // let through.
  if (route.body == Body::Model) {
    for (const auto& field : route.model) {
      auto it = parsed->find(field.name);
      if (it == parsed->end()) {
        problems.push_back(problem("missing", Json::array({"body", field.name}), "Field required"));
      } else if (!has_kind(*it, field.kind)) {
        // The loop goes on after a problem, so one reply names them all. An Integer field "width"
        // holding "10" gives the type "integer_type" at ["body", "width"].
        problems.push_back(problem(std::string(kind_name(field.kind)) + "_type", Json::array({"body", field.name}),
                                   std::string("Input should be a valid ") + kind_name(field.kind)));
      }
    }
  }
  return problems;
}

// Used for the access log line; a status not listed is logged without a phrase.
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

// Each input character is looked at once, so the ampersands of the inserted entities are not
// escaped again.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

struct Application::Impl {
  // `limits` must stay declared before `server`: members are built in declaration order, and the
  // server's deadline is read from it.
  explicit Impl(ConnectionLimits connection_limits) : limits(connection_limits), server(limits.head_deadline) {}

  const ConnectionLimits limits;
  std::vector<Router> routers;
  LoopbackServer server;
  // -1 while not bound; serve() then returns false and stop() has no socket to shut down.
  int listen_fd = -1;
  // Atomic so that stop() can be called from another thread than the one inside serve().
  std::atomic<bool> stopping{false};

  // Collects the routes of a path whatever their method, in the order they were included; that
  // lets dispatch tell a wrong method (405) from an unknown path (404). An empty path and "/"
  // match nothing.
  std::vector<RouteRef> routes_at(std::string_view path) const {
    std::vector<RouteRef> found;
    if (path.size() < 2 || path.front() != '/') return found;
    std::string_view name = path.substr(1);
    for (const auto& router : routers) {
      for (const auto& route : router.routes()) {
        if (route.name == name) found.push_back({&router, &route});
      }
    }
    return found;
  }

  Reply run_step(Runs runs, const std::function<Reply()>& step) {
    if (runs == Runs::InWorkPlace) {
      // The place is taken before the step and lasts until the step has returned or thrown.
      WorkPlaces::Place place(work_places());
      return step();
    }
    return step();
  }

  Reply dispatch(const httplib::Request& req) {
    // HEAD is answered by the GET route, so handlers need no case of their own for it.
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    auto candidates = routes_at(req.path);
    if (candidates.empty()) return unmatched(req);

    auto chosen = std::find_if(candidates.begin(), candidates.end(),
                               [&](const RouteRef& r) { return r.route->method == method; });
    if (chosen == candidates.end()) {
      std::vector<std::string> allowed;
      // A path with a GET and a POST route gives "GET, HEAD, POST".
      for (const auto& r : candidates) {
        allowed.push_back(r.route->method);
        if (r.route->method == "GET") allowed.push_back("HEAD");
      }
      std::string allow;
      for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
      Reply reply = Reply::json(Json{{"detail", "Method Not Allowed"}}, 405);
      reply.headers.emplace_back("Allow", allow);
      return reply;
    }
    const Router& router = *chosen->router;
    const Route& route = *chosen->route;
    HttpRequestView view(req, route.name);

    // The body is read before the checks; text that is not JSON ends here.
    std::optional<Json> parsed;
    const bool present = !req.body.empty();
    // A route that declares no body ignores whatever was sent, even malformed JSON.
    if (route.body != Body::None && present && is_json_content(req)) {
      try {
        parsed = Json::parse(req.body);
      } catch (const Json::parse_error& e) {
        // The parser counts bytes from 1 and the reply from 0: a fault in the first character has
        // byte 1 and is reported at ["body", 0].
        std::size_t at = e.byte > 0 ? e.byte - 1 : 0;
        return unprocessable(Json::array({problem("json_invalid", Json::array({"body", at}), "JSON decode error")}));
      }
    }

    try {
      // Checks run in order and the first refusal ends the request, before missing or wrongly
      // typed fields are reported.
      for (const auto& check : router.checks()) {
        // run_step passes back a Reply, so the refusal leaves through this variable and the empty
        // Reply is dropped.
        std::optional<Reply> refusal;
        run_step(check.runs, [&] {
          refusal = check.check(view);
          return Reply{};
        });
        if (refusal) return std::move(*refusal);
      }
      if (route.body != Body::None) {
        Json problems = validate_body(route, parsed, present);
        if (!problems.empty()) return unprocessable(std::move(problems));
        // `parsed` holds an object at this point, because validate_body reports a missing or
        // unparsed body as a problem.
        view.body_ = std::move(*parsed);
      }
      Reply reply = run_step(route.runs, [&] { return route.handler(view); });
      // Reached only when the handler has returned; if it throws, its jobs are dropped with the
      // view and never start.
      for (auto& job : view.jobs_) t_jobs_after_reply.push_back(std::move(job));
      return reply;
    } catch (const ReplyError& e) {
      // Lets a check or handler end the request with a reply of its choice; it is not logged as a
      // fault.
      return e.reply();
    } catch (...) {
      console::err_line("ERROR:    Exception in endpoint " + route.name + " (" + console::printable(req.method) +
                        " " + console::printable(req.path) + ")");
      console::err_line(current_fault_text());
      return Reply::text("Internal Server Error", 500);
    }
  }

  // No route has this path: a redirect when it differs from a served path
  // only by trailing slashes, otherwise 404.
  Reply unmatched(const httplib::Request& req) {
    std::string_view path = req.path;
    if (path.size() > 1 && path.back() == '/') {
      auto end = path.find_last_not_of('/');
      // For "/projects///" the last other character is at index 8, so "/projects" is looked up. A
      // path of slashes alone has none and gets the 404.
      if (end != std::string_view::npos && !routes_at(path.substr(0, end + 1)).empty()) {
        // The Location is built from the raw request target, never from the
        // decoded path, so decoded bytes cannot reach the header.
        std::string_view target = req.target;
        std::string_view raw_path = target.substr(0, target.find('?'));
        // Keeps the question mark, so "/projects/?a=1" is sent on to "/projects?a=1".
        std::string_view query = raw_path.size() < target.size() ? target.substr(raw_path.size()) : "";
        auto raw_end = raw_path.find_last_not_of('/');
        std::string location = std::string(raw_path.substr(0, raw_end == std::string_view::npos ? 0 : raw_end + 1));
        location += query;
        // 307 makes the client repeat the same method and body at the new path.
        Reply reply = Reply::text("", 307, "");
        reply.headers.emplace_back("Location", location);
        return reply;
      }
    }
    return Reply::json(Json{{"detail", "Not Found"}}, 404);
  }

  void answer(const httplib::Request& req, httplib::Response& res) {
    Reply reply = dispatch(req);
    res.status = reply.status;
    for (auto& [name, value] : reply.headers) res.set_header(name, value);
    // The redirect has neither body nor content type, so no content is set for it.
    if (!reply.body.empty() || !reply.content_type.empty()) res.set_content(reply.body, reply.content_type);
  }

  std::string docs_page(const Json& description, bool detailed) const {
    std::string title = description["info"]["title"].get<std::string>() + (detailed ? " - ReDoc" : " - Docs");
    std::string html = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + html_escape(title) +
                       "</title></head><body>\n<h1>" + html_escape(title) + "</h1>\n<p>Version " +
                       html_escape(description["info"]["version"].get<std::string>()) +
                       ". Machine-readable description: <a href=\"/openapi.json\">/openapi.json</a>.</p>\n";
    html += "<table border=\"1\"><tr><th>Method</th><th>Path</th><th>Router</th><th>Summary</th><th>Body</th></tr>\n";
    for (const auto& router : routers) {
      for (const auto& route : router.routes()) {
        std::string body = route.body == Body::None ? "none" : route.body == Body::JsonObject ? "JSON object" : "model";
        if (detailed && route.body == Body::Model) {
          body += ":";
          // Field names go in raw here because the whole cell is escaped when the row is built.
          for (const auto& f : route.model) body += " " + f.name + " (" + kind_name(f.kind) + ")";
        }
        html += "<tr><td>" + route.method + "</td><td>/" + html_escape(route.name) + "</td><td>" +
                html_escape(router.name()) + "</td><td>" + html_escape(route.summary) + "</td><td>" +
                html_escape(body) + "</td></tr>\n";
      }
    }
    html += "</table>\n";
    if (detailed) {
      html += "<p>Routers with checks:";
      for (const auto& router : routers) {
        html += " " + html_escape(router.name()) + " [";
        for (std::size_t i = 0; i < router.checks().size(); ++i)
          html += (i ? ", " : "") + html_escape(router.checks()[i].name);
        html += "]";
      }
      html += ".</p>\n";
    }
    html += "</body></html>\n";
    return html;
  }

  // The handlers keep `this` and a reference to the application, so both must stay where they are
  // while requests are served. The description is built on each request and so includes routers
  // added later.
  Router documentation_router(Application& app) {
    Router docs("documentation");
    docs.add_route({"GET", "openapi.json", Runs::Inline, Body::None, {},
                    [&app](Request&) { return Reply::json(app.openapi()); }, "This description"});
    docs.add_route({"GET", "docs", Runs::Inline, Body::None, {},
                    [this, &app](Request&) {
                      return Reply::text(docs_page(app.openapi(), false), 200, "text/html; charset=utf-8");
                    },
                    "Route overview"});
    docs.add_route({"GET", "redoc", Runs::Inline, Body::None, {},
                    [this, &app](Request&) {
                      return Reply::text(docs_page(app.openapi(), true), 200, "text/html; charset=utf-8");
                    },
                    "Route reference"});
    return docs;
  }
};

Application::Application(ConnectionLimits limits) : impl_(std::make_unique<Impl>(limits)) {
  // Included first, so for the same path and method these routes win over any added later.
  include(impl_->documentation_router(*this));
  auto& server = impl_->server;
  server.set_tcp_nodelay(true);
  server.set_payload_max_length(kMaxBodyBytes);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->answer(req, res); };
  // The library hands HEAD requests to the Get handlers too, so all seven methods reach answer()
  // and dispatch alone decides about routes.
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  server.Options(".*", handler);
  // Requests the catch-all handlers never see (methods the server does not
  // route) still answer in the same JSON form.
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    // Tested first: a body cut off by the stream fails inside the library, which sets a status of
    // its own, and the flag turns that into 413.
    if (t_body_over_limit) {
      payload_too_large(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    // Replies made by dispatch carry a body already and pass through unchanged.
    if (!res.body.empty() || res.status != 404) return httplib::Server::HandlerResponse::Unhandled;
    res.set_content(R"({"detail":"Not Found"})", "application/json");
    return httplib::Server::HandlerResponse::Handled;
  }));
  // Covers what is thrown outside dispatch's own try block, for example while answer() fills the
  // response.
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("Internal Server Error", "text/plain; charset=utf-8");
  });
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    console::out_line("INFO:     " + req.remote_addr + ":" + std::to_string(req.remote_port) + " - \"" +
                      console::printable(req.method) + " " + console::printable(req.target) + " " +
                      console::printable(req.version) + "\" " + std::to_string(res.status) + " " +
                      status_phrase(res.status));
    // The logger runs on the thread that served the request, the one whose list holds its jobs.
    start_jobs_after_reply();
  });
}

// Defined where Impl is complete, as unique_ptr needs the full type to delete it.
Application::~Application() = default;

void Application::include(Router router) { impl_->routers.push_back(std::move(router)); }

const std::vector<Router>& Application::routers() const { return impl_->routers; }

Json Application::openapi() const {
  Json paths = Json::object();
  for (const auto& router : impl_->routers) {
    // A router with at least one check is described as needing both headers and as able to answer
    // 403, whatever the check is.
    const bool signed_router = !router.checks().empty();
    for (const auto& route : router.routes()) {
      Json op = {{"tags", Json::array({router.name()})}, {"summary", route.summary}, {"operationId", route.name}};
      if (signed_router) {
        Json parameters = Json::array();
        for (const char* h : {"X-Bridge-Nonce", "X-Bridge-Signature"}) {
          parameters.push_back({{"name", h}, {"in", "header"}, {"required", true}, {"schema", {{"type", "string"}}}});
        }
        op["parameters"] = parameters;
      }
      if (route.body != Body::None) {
        Json schema = {{"type", "object"}};
        if (route.body == Body::Model) {
          Json properties = Json::object();
          Json required = Json::array();
          for (const auto& f : route.model) {
            properties[f.name] = {{"type", kind_name(f.kind)}};
            required.push_back(f.name);
          }
          schema["properties"] = properties;
          schema["required"] = required;
        }
        op["requestBody"] = {{"required", true}, {"content", {{"application/json", {{"schema", schema}}}}}};
      }
      Json responses = {{"200", {{"description", "Successful Response"}}}};
      if (signed_router) responses["403"] = {{"description", "Bridge check refused the request"}};
      if (route.body != Body::None) responses["422"] = {{"description", "Validation Error"}};
      op["responses"] = responses;
      // Routes that share a path gather under one key and are told apart by the lower-case method
      // name, as OpenAPI requires.
      paths["/" + route.name][lower(route.method)] = op;
    }
  }
  return Json{{"openapi", "3.1.0"},
              {"info", {{"title", "Pelnara Engine"}, {"version", std::string(build_settings::app_version)}}},
              {"paths", paths}};
}

// The listening socket is the Engine's own: the library would listen with a
// backlog of 5, which turns bursts of new connections into SYN retries of a
// second or more, and it gives no way to serve a connection whose client has
// closed its sending side.
tl::expected<std::uint16_t, std::string> Application::bind_loopback() {
  auto fail = [](const char* what) {
    return tl::unexpected(std::string(what) + " 127.0.0.1: " + std::strerror(errno));
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("cannot create a socket for");
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;  // the system picks the port; no gap between choosing and binding
  socklen_t length = sizeof address;
  // getsockname replaces the zero port in `address` with the one the system picked, which is the
  // value returned below.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The message is built before the close, which could overwrite errno.
    auto error = fail("cannot listen on");
    ::close(fd);
    return error;
  }
  // The socket is already listening, so clients may connect from here on; the kernel queues them
  // until serve() accepts.
  impl_->listen_fd = fd;
  return ntohs(address.sin_port);
}

// Blocks until stop() and then returns true; false means that nothing was bound or that accept
// failed for good.
bool Application::serve() {
  if (impl_->listen_fd < 0) return false;
  // Local to this call, so the return after a failed accept also joins the workers, through the
  // destructor.
  ConnectionThreads connections(impl_->limits.threads, impl_->limits.waiting);
  while (!impl_->stopping) {
    int fd = ::accept4(impl_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      const auto accepted = SteadyClock::now();
      // A refused connection was never queued, so its descriptor still belongs to this loop and
      // refuse_busy closes it.
      if (!connections.enqueue([this, fd, accepted] { impl_->server.serve_connection(fd, accepted); })) {
        refuse_busy(fd);
      }
      continue;
    }
    // The shutdown in stop() makes accept4 fail, so the flag is looked at before the error is
    // judged.
    if (impl_->stopping) break;
    // A signal, or a client that gave up before being accepted, says nothing about the listening
    // socket.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // out of descriptors: let connections end
      continue;
    }
    console::err_line("ERROR:    accept failed: " + std::string(std::strerror(errno)));
    return false;
  }
  // Waits for running and queued connections, so none is still being served when serve() returns
  // true.
  connections.shutdown();
  ::close(impl_->listen_fd);
  impl_->listen_fd = -1;
  return true;
}

void Application::stop() {
  // Set before the shutdown, so the woken loop finds it. The socket is only shut down here;
  // serve() closes it once it no longer accepts.
  impl_->stopping = true;
  if (impl_->listen_fd >= 0) ::shutdown(impl_->listen_fd, SHUT_RDWR);  // wakes accept()
}

}  // namespace pelnara::engine
