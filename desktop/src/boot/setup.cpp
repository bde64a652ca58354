/*
 * Readies the back end once the application exists: restores saved tokens, listens for deep links,
 * starts the Engine and launches the upload worker. Tokens are loaded first, so whatever starts
 * later finds the session in AppState. The long-running loops sit on detached threads that own
 * shared handles, so they need nothing from setup_app's frame. A missing session file, data folder
 * or Engine does not stop the start-up.
 */
#include "boot/setup.hpp"

#include <thread>

#include "pelnara/base/app_data.hpp"
#include "pelnara/base/file_io.hpp"
#include "pelnara/shell/plugins.hpp"
#include "pelnara_server/sign_in.hpp"
#include "pelnara_server/sync_worker.hpp"
#include "py_bridge/engine_output.hpp"
#include "security/security.hpp"

namespace pelnara::boot {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_session_file(const std::optional<fs::path>& folder) {
  if (!folder) return std::nullopt;
  auto text = base::read_file(*folder / security::kSessionFileName);
  if (!text) return std::nullopt;
  return *text;
}

// Long-lived tasks get threads of their own so that they never hold a place
// of the command pool for the life of the process.
template <class F>
void start_detached(F task) {
  std::thread(std::move(task)).detach();
}

}  // namespace

void load_stored_session(app::AppState& state, const std::optional<fs::path>& app_data_dir) {
  const auto text = read_session_file(app_data_dir);
  if (!text) return;
  const auto sealed = security::read_sealed_session(*text, security::derive_key());
  // The sealed pair is taken only when both halves are present, and both are stored under the two
  // locks, so no reader of both sees a mixed pair.
  if (sealed.access_token && sealed.refresh_token) {
    state.with_both_tokens([&](app::ScrambledToken& access, app::ScrambledToken& refresh) {
      access = security::scramble_token(*sealed.access_token);
      refresh = security::scramble_token(*sealed.refresh_token);
    });
  }
  // Runs after the sealed form and treats each token separately, so a plain token wins: a sealed
  // pair plus a plain access token gives the plain access token and the sealed refresh token.
  const auto plain = security::read_plain_session(*text);
  if (plain.access_token) state.access_token.set(security::scramble_token(*plain.access_token));
  if (plain.refresh_token) state.refresh_token.set(security::scramble_token(*plain.refresh_token));
}

std::optional<fs::path> program_folder() {
  std::error_code ec;
  // The link names the running executable whatever the working directory or argv[0] says.
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

bool start_engine(shell::App& app, const fs::path& engine) {
  std::error_code ec;
  // The error_code overload keeps an unreadable path from throwing; it counts as no Engine.
  if (!fs::is_regular_file(engine, ec)) return false;
  shell::ChildCommand command;
  command.program = engine.string();
  command.cwd = engine.parent_path();
  command.env[kEngineUnbufferedSwitch] = "1";
  auto started = shell::spawn_child(command);
  if (!started) return false;
  // Kept in EngineState so that on_run_event can take the process out and kill it at exit.
  app.state<app::EngineState>()->child.set(started->child);
  auto state = app.state<app::AppState>();
  // The watcher works on *state, which the captured handle keeps alive until next yields nothing
  // and the loop ends.
  start_detached([state, events = started->events] {
    py_bridge::EngineOutputWatcher watcher(*state);
    while (auto event = events->next()) {
      if (event->kind == shell::ChildEvent::Kind::Stdout || event->kind == shell::ChildEvent::Kind::Stderr) {
        watcher.on_line(event->line);
      }
    }
  });
  return true;
}

void setup_app(shell::App& app, std::shared_ptr<app::Notifier> sync_trigger, const SetupOptions& options) {
  auto state = app.state<app::AppState>();
  load_stored_session(*state, app.app_data_dir());
  (void)shell::register_scheme(app, "pelnara");
  cloud::subscribe_deep_link_listener(app);
  // A given executable replaces the default path; if it fails to start, the default is not tried.
  if (options.engine_executable) {
    (void)start_engine(app, *options.engine_executable);
  } else if (auto folder = program_folder()) {
    (void)start_engine(app, *folder / kEngineRelativePath);
  }
  // Without a data folder there is no database path, so no worker is started.
  if (auto data = app.app_data_dir()) {
    // The path's bytes as they are: a folder name need not be UTF-8.
    const std::string db_path = (*data / base::kDatabaseFileName).string();
    start_detached([state, db_path, sync_trigger] {
      cloud::upload_sync_worker(state, db_path, sync_trigger, cloud::default_sync_worker_options());
    });
  }
}

}  // namespace pelnara::boot
