// Entry of the Engine: loads its modules, serves the HTTP application on
// 127.0.0.1 at a port the system picks, and announces the port on the error
// output. It ends when its standard input reaches end of file, so it never
// outlives the desktop program that holds the other end of that pipe.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

#include "api/routers.hpp"
#include "core/Helper.hpp"
#include "core/decript.hpp"
#include "http/application.hpp"
#include "http/fault_text.hpp"
#include "pelnara/base/console.hpp"

namespace {

using namespace pelnara::engine;
namespace console = pelnara::base::console;

// Ends the process at end of file on standard input. A read error (no
// standard input at all) leaves the Engine running, as started by hand.
void end_at_end_of_input() {
  std::thread([] {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        console::err_line("INFO:     Standard input closed; shutting down");
        std::_Exit(0);
      }
      return;
    }
  }).detach();
}

int run() {
  // Writes to a closed pipe or socket must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  decript::load();
  if (auto db = db::init_db(); !db) {
    console::err_line("ERROR:    Cannot create the shared database: " + console::printable(db.error()));
    return 1;
  }

  http::Application app;
  register_routers(app);

  auto port = app.bind_loopback();
  if (!port) {
    console::err_line("ERROR:    " + port.error());
    return 1;
  }
  end_at_end_of_input();

  console::err_line("INFO:     Started server process [" + std::to_string(::getpid()) + "]");
  console::err_line("INFO:     Waiting for application startup.");
  console::err_line("INFO:     Application startup complete.");
  console::err_line("INFO:     Uvicorn running on http://127.0.0.1:" + std::to_string(*port) +
                    " (Press CTRL+C to quit)");
  if (!app.serve()) {
    console::err_line("ERROR:    The server stopped unexpectedly");
    return 1;
  }
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (...) {
    console::err_line("ERROR:    " + http::current_fault_text());
    return 1;
  }
}
