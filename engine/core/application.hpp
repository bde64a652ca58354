// The Engine's HTTP application: the routers in the order they were
// included, the unguarded documentation routes, and the HTTP/1.1 server on
// 127.0.0.1 that serves them (see router.hpp for how a request is handled).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "router.hpp"

namespace pelnara::engine {

class Application {
 public:
  Application();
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
