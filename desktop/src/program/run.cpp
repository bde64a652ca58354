// The program's start-up function on the GTK shell.
#include "program/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "boot/setup.hpp"
#include "pelnara/shell/gtk.hpp"
#include "pelnara/shell/plugins.hpp"
#include "pelnara_server/sign_in.hpp"
#include "program/generated_context.hpp"
#include "program/program_commands.hpp"
#include "program/startup.hpp"

namespace pelnara::program {

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "pelnara_studio: %s\n", text.c_str());
  std::fflush(stderr);
  std::exit(kAbnormalThreadExit);
}

namespace {
void setup(shell::App& app, std::shared_ptr<app::Notifier> sync_trigger) {
  boot::setup_app(app, std::move(sync_trigger), boot::SetupOptions{});
}
}  // namespace

void run(int argc, char** argv) {
  dispatcher::Dispatcher commands(program_commands());
  shell::AppBuilder builder = assemble(setup, commands.handler(), cloud::single_instance_handler);

  std::optional<shell::Context> context;
  std::string failure;
  auto outcome = run_on_big_stack(kContextThreadName, kContextStackBytes, [&] {
    auto built = generated_context();
    if (!built) throw std::runtime_error(built.error());
    context = std::move(*built);
  });
  if (outcome.kind == BigStackOutcome::Kind::CouldNotStart) fatal(kNoBigStackThread);
  if (outcome.kind == BigStackOutcome::Kind::Abnormal) {
    std::fprintf(stderr, "pelnara_studio: creating the generated context failed: %s\n", outcome.detail.c_str());
    std::fflush(stderr);
    std::exit(kAbnormalThreadExit);
  }

  shell::GtkOptions options;
  options.argc = argc;
  options.argv = argv;
  for (int i = 1; i < argc; ++i) {
    // WebKitWebDriver starts the program with this switch; only then does
    // the program accept automation.
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
  }
  auto app = shell::make_gtk_app(std::move(builder), std::move(*context), options);
  if (!app) fatal("error while building the application: " + app.error());
  int code = (*app)->run(on_run_event);
  std::fflush(stdout);
  std::exit(code);
}

}  // namespace pelnara::program
