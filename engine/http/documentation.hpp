// The unguarded documentation of the Engine's routes: the OpenAPI
// description (/openapi.json) and two HTML pages (/docs, /redoc).
#pragma once
#include <functional>
#include <vector>

#include "router.hpp"

namespace pelnara::engine::http {

// The OpenAPI description of every route of `routers`.
Json openapi(const std::vector<Router>& routers);

// The router `documentation`; it describes whatever `routers` holds when a
// request comes.
Router documentation_router(const std::vector<Router>& routers);

}  // namespace pelnara::engine::http
