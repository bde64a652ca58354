// The session commands (open_browser_login, logout_app).
#pragma once
#include "dispatcher/dispatcher.hpp"

namespace pelnara::cloud {

void register_commands(dispatcher::Registry& registry);

}  // namespace pelnara::cloud
