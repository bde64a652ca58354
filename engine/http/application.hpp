// The Engine's HTTP application: the routers in the order they were
// included, the unguarded documentation routes, and the loopback server that
// serves them (see router.hpp for how a request is handled).
#pragma once
#include <cstdint>
#include <vector>

#include "loopback_server.hpp"
#include "pelnara/base/result.hpp"
#include "router.hpp"

namespace pelnara::engine::http {

class Application {
 public:
  explicit Application(ConnectionLimits limits = {});
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  void include(Router router);
  const std::vector<Router>& routers() const { return routers_; }

  // The OpenAPI description of every route (served at /openapi.json).
  Json openapi() const;

  // Binds 127.0.0.1 port 0 and listens with a wide backlog; answers the
  // port the system chose. Connections wait in the backlog until serve().
  Result<std::uint16_t> bind_loopback() { return server_.bind_loopback(); }
  // Serves until stop(); answers false when the server could not run.
  bool serve() { return server_.serve(); }
  void stop() { server_.stop(); }

 private:
  // Filled before serve(), read only while serving.
  std::vector<Router> routers_;
  LoopbackServer server_;
};

}  // namespace pelnara::engine::http
