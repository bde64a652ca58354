// Shared set-up of the desktop tests on the headless shell: contexts over the
// fixture and the real registries, programs over a command registry, page
// messages and their replies. Folders,
// environment and files come from the test-support library.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dispatcher/dispatcher.hpp"
#include "pelnara/shell/headless.hpp"
#include "pelnara/testing/temp_folder.hpp"
#include "program/generated_context.hpp"

namespace pelnara::generated {
extern const pelnara::shell::RegistryTables test_registry;
}

namespace pelnara::testing {

using shell::Json;

inline shell::Context fixture_context() {
  auto context = shell::context_from_registry(generated::test_registry);
  if (!context) throw std::runtime_error(context.error());
  return std::move(*context);
}

inline shell::Context program_context() {
  auto context = program::generated_context();
  if (!context) throw std::runtime_error(context.error());
  return std::move(*context);
}

// A headless program whose page calls reach `registry`'s commands; `builder`
// brings what the test manages. Not started yet, so that a test can set a
// dialog presenter or a monitor first.
inline std::unique_ptr<shell::HeadlessApp> command_app(dispatcher::Registry registry, shell::AppBuilder builder = {},
                                                       shell::Context context = fixture_context()) {
  builder.command_handler = dispatcher::Dispatcher(std::move(registry)).handler();
  auto made = shell::HeadlessApp::create(std::move(builder), std::move(context));
  if (!made) throw std::runtime_error(made.error());
  return std::move(*made);
}

// The same, started.
inline std::unique_ptr<shell::HeadlessApp> started_command_app(dispatcher::Registry registry,
                                                               shell::AppBuilder builder = {},
                                                               shell::Context context = fixture_context()) {
  auto app = command_app(std::move(registry), std::move(builder), std::move(context));
  app->start();
  return app;
}

// A message as the page API sends it.
inline Json call(std::uint64_t id, const std::string& cmd, Json args = Json::object()) {
  return {{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
}

inline std::vector<shell::PageDelivery> replies(const shell::HeadlessApp& app, const std::string& label) {
  std::vector<shell::PageDelivery> out;
  for (auto& d : app.deliveries(label)) {
    if (d.kind == shell::PageDelivery::Kind::Reply) out.push_back(d);
  }
  return out;
}

// Sends one call from the window's page and waits until everything it
// started has settled; its answer.
inline shell::PageDelivery ask(shell::HeadlessApp& app, const std::string& label, std::uint64_t id,
                               const std::string& cmd, Json args = Json::object()) {
  app.page_message(label, call(id, cmd, std::move(args)));
  app.settle();
  for (auto& d : replies(app, label)) {
    if (d.id == id) return d;
  }
  throw std::runtime_error("no answer to " + cmd + " in " + label);
}

// File dialogs answered by a script, for a fixture to derive from: each one
// shown is recorded with whether the main window was on top while it was
// open, and answered with `next` (nothing = cancel).
struct ScriptedDialogs {
  struct Shown {
    shell::FileDialogRequest request;
    std::optional<bool> main_on_top;  // while the dialog was open
  };
  std::mutex mutex;
  std::vector<Shown> shown;
  shell::DialogAnswer next;

  // Becomes `app`'s dialog presenter; before the program starts.
  void answer_dialogs_of(shell::HeadlessApp& app) {
    program = &app;
    app.set_dialog_presenter(
        [this](const shell::FileDialogRequest& request, std::function<void(shell::DialogAnswer)> done) {
          std::optional<bool> on_top;
          if (auto main = program->window_state("main")) on_top = main->options.always_on_top;
          std::lock_guard lock(mutex);
          shown.push_back({request, on_top});
          done(next);
        });
  }

  void open_main(bool on_top) {
    shell::WindowOptions main;
    main.label = "main";
    main.always_on_top = on_top;
    ASSERT_TRUE(program->create_window(main));
  }
  bool main_on_top() { return program->window_state("main")->options.always_on_top; }

 private:
  shell::HeadlessApp* program = nullptr;
};

}  // namespace pelnara::testing
