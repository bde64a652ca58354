/*
 * Binds logout_app to the running application: an AppStateSession over its shared state, its data
 * folder and its exit, passing the result back unchanged.
 */
#include "pelnara_server/logout_command.hpp"

#include "pelnara/base/result.hpp"
#include "pelnara_server/session.hpp"
#include "pelnara_server/session_adapter.hpp"

namespace pelnara::cloud {

Result<std::string> logout_command(shell::App& app, const CloudRequestOptions& options) {
  AppStateSession session(app.state<app::AppState>());
  return logout_app(session, app.app_data_dir(), [&app](int code) { app.exit(code); }, options);
}

}  // namespace pelnara::cloud
