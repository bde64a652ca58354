// Registers the session commands (open_browser_login, logout_app) with the
// dispatcher.
#pragma once
#include "dispatcher/dispatcher.hpp"

namespace pelnara::cloud {

void register_sign_in_commands(dispatcher::Registry& registry);

}  // namespace pelnara::cloud
