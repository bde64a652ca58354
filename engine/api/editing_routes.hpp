// The sheet editing endpoints of the Photoshop router: GET /swap-images,
// POST /bg-change, /change-image, /ai-magic and /add-clip-or-text. They are
// added to the router that carries the bridge and Photoshop checks, so
// without a running Photoshop each answers that router's not-responding
// reply.
#pragma once
#include "http/router.hpp"

namespace pelnara::engine::routes {

void add_editing_routes(http::Router& router);

}  // namespace pelnara::engine::routes
