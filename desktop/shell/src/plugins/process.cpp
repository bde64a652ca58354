// Ending the program and starting it again from its install path (after an
// update has replaced it).
#include <atomic>
#include <cstdio>

#include "pelnara/base/file_io.hpp"
#include "pelnara/shell/plugins.hpp"
#include "run_program.hpp"

namespace pelnara::shell {

namespace {

std::atomic<bool> g_relaunch{false};


}  // namespace

void restart(App& app) {
  g_relaunch = true;
  app.exit(0);
}

Plugin process_plugin(std::function<std::optional<std::filesystem::path>(App&)> relaunch_program) {
  Plugin p{"process", "process", {}, {}, {}};
  p.operations["exit"] = [](Invocation in) {
    int code = in.args.contains("code") && in.args["code"].is_number_integer() ? in.args["code"].get<int>() : 0;
    in.reply.resolve(nullptr);
    in.app->exit(code);
  };
  p.operations["restart"] = [](Invocation in) {
    in.reply.resolve(nullptr);
    restart(*in.app);
  };
  // Runs after the single-instance plug-in has let go of its socket (plug-ins
  // stop in reverse order), so the new start becomes the running instance.
  p.stop = [relaunch_program](App& app) {
    if (!g_relaunch.exchange(false)) return;
    auto program = detail::own_executable();
    if (relaunch_program) {
      if (auto other = relaunch_program(app)) program = other->string();
    }
    if (!program) {
      std::fprintf(stderr, "process: cannot restart: %s\n", program.error().c_str());
      return;
    }
    auto args = detail::own_arguments();
    if (!args.empty()) args.erase(args.begin());
    auto started = detail::start_detached(*program, args);
    if (!started) std::fprintf(stderr, "process: cannot restart: %s\n", started.error().c_str());
  };
  return p;
}

}  // namespace pelnara::shell
