// The router `cloud`: the local copy of the studio's client projects in the
// shared database (list with photos grouped by folder, create, update,
// delete). Every route is signed (bridge check) and synchronous.
#pragma once
#include "http/router.hpp"

namespace pelnara::engine::cloud {

http::Router make_router();

}  // namespace pelnara::engine::cloud
