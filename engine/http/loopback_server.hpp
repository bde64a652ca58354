// The HTTP/1.1 server on 127.0.0.1: the Engine's own listening socket, one
// thread per connection, the head deadline and the body limit. A connection
// whose other end belongs to another user id is closed at accept, unread
// (peer_owner.hpp). It hands each request to one answer function and, once
// that request's reply has been sent, starts the background jobs the answer
// queued.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "pelnara/base/result.hpp"
#include "router.hpp"

namespace httplib {
struct Request;
}

namespace pelnara::engine::http {

// What a connection may take of the server; tests shorten these.
struct ConnectionLimits {
  // From accept (or from the first byte of a later request on the same
  // connection) to the end of the request head; then the connection closes.
  std::chrono::milliseconds head_deadline = std::chrono::seconds(10);
  // Connections served at once, one thread each.
  std::size_t threads = 512;
  // Accepted connections that wait for a thread; beyond them a connection
  // is answered 503 and closed.
  std::size_t waiting = 64;
};

// No route takes a larger body; a larger one is refused with 413 unread.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{16} << 20;

// Background jobs a request queued, to start once its reply has been sent.
using JobsAfterReply = std::vector<std::function<void()>>;

class LoopbackServer {
 public:
  using Answer = std::function<Reply(const httplib::Request&, JobsAfterReply&)>;

  LoopbackServer(ConnectionLimits limits, Answer answer);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Binds 127.0.0.1 port 0 and listens with a wide backlog; answers the
  // port the system chose. Connections wait in the backlog until serve().
  Result<std::uint16_t> bind_loopback();
  // Serves until stop(); answers false when the server could not run.
  bool serve();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelnara::engine::http
