// The router `cloud`: the local copy of the studio's client projects in the
// shared database (list with photos grouped by folder, create, update,
// delete) and the upload of a project's photo folder with its progress.
// Every route is signed (bridge check).
#pragma once
#include "http/router.hpp"

namespace pelnara::engine::cloud {

http::Router make_router();

}  // namespace pelnara::engine::cloud
