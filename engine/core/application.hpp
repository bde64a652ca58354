// The Engine's HTTP application: the routers in the order they were
// included, the unguarded documentation routes, and the HTTP/1.1 server on
// 127.0.0.1 that serves them (see router.hpp for how a request is handled).
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "router.hpp"

namespace pelnara::engine {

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

class Application {
 public:
  explicit Application(ConnectionLimits limits = {});
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  void include(Router router);
  const std::vector<Router>& routers() const;

  // The OpenAPI description of every route (served at /openapi.json).
  Json openapi() const;

  // Binds 127.0.0.1 port 0 and listens with a wide backlog; answers the
  // port the system chose. Connections wait in the backlog until serve().
  tl::expected<std::uint16_t, std::string> bind_loopback();
  // Serves until stop(); answers false when the server could not run.
  bool serve();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelnara::engine
