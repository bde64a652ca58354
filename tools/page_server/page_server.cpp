// Serves the program's packed asset registry on 127.0.0.1 with the shell's
// own serving rules (bytes, fallbacks, content security policy), so that
// browser tests load the pages exactly as the web views get them.
// Usage: pelnara_page_server [port]   (0 or none: any free port)
// Prints "listening <port>" once it accepts connections.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <httplib.h>

#include "pelnara/shell/asset_server.hpp"
#include "program/generated_context.hpp"

int main(int argc, char** argv) {
  int port = argc > 1 ? std::atoi(argv[1]) : 0;
  auto context = pelnara::program::generated_context();
  if (!context) {
    std::cerr << "page_server: " << context.error() << std::endl;
    return 1;
  }
  const auto assets = context->assets;
  const std::string csp = context->config.csp;

  httplib::Server server;
  server.Get(R"(/.*)", [&](const httplib::Request& request, httplib::Response& response) {
    auto served = pelnara::shell::serve_page(*assets, csp, request.path);
    if (!served) {
      response.status = 404;
      response.set_content(served.error(), "text/plain");
      return;
    }
    response.status = served->status;
    std::string type = served->header("Content-Type");
    for (const auto& [name, value] : served->headers) {
      if (name != "Content-Type") response.set_header(name, value);
    }
    response.set_header("Cache-Control", "no-store");
    response.set_content(std::string(served->body.begin(), served->body.end()), type);
  });
  server.set_tcp_nodelay(true);
  int bound = port > 0 ? (server.bind_to_port("127.0.0.1", port) ? port : -1) : server.bind_to_any_port("127.0.0.1");
  if (bound <= 0) {
    std::cerr << "page_server: cannot bind 127.0.0.1:" << port << std::endl;
    return 1;
  }
  std::cout << "listening " << bound << std::endl;
  return server.listen_after_bind() ? 0 : 1;
}
