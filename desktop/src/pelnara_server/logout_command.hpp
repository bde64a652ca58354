// Sign-out as the application's command: the session core over AppState,
// ending the application through the shell's exit.
#pragma once
#include <string>

#include "pelnara/base/result.hpp"
#include "pelnara/shell/app.hpp"
#include "pelnara_server/cloud_client.hpp"

namespace pelnara::cloud {

// The service's reply as compact JSON text, or "Server logout failed: " and
// the call's text. On success the tokens and auth.json are gone and the
// application is asked to exit with code 0 (its exit event ends the Engine).
// Blocks for the cloud call: run it on a worker.
Result<std::string> logout_command(shell::App& app, const CloudRequestOptions& options = {});

}  // namespace pelnara::cloud
