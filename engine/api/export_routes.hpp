// The saving endpoints of the Photoshop router: POST /save-psd,
// /save-as-manual-psd and /album-export. They are added to the router that
// carries the bridge and Photoshop checks, so without a running Photoshop
// each answers that router's not-responding reply.
#pragma once
#include "http/router.hpp"

namespace pelnara::engine::routes {

void add_export_routes(http::Router& router);

}  // namespace pelnara::engine::routes
