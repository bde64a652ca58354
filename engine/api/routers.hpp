// The routers of the Engine, included by the server at start-up.
#pragma once
#include "http/application.hpp"

namespace pelnara::engine {

// Loads each router's module and includes its router, in the order the
// application serves them. A new router is added here, not in the server.
void register_routers(http::Application& app);

}  // namespace pelnara::engine
