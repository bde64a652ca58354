// The router `router`: the Photoshop endpoints. Every request passes the
// bridge check, then verify_photoshop (which keeps the cached Photoshop
// object valid, re-attaching a stale one); a PhotoshopError raised by a
// check or an endpoint answers HTTP 200 with photoshop_error_body().
//
// An endpoint is its handler and its one line in make_router() (routes.cpp),
// listed with the others at /docs.
#pragma once
#include "http/router.hpp"

namespace pelnara::engine::routes {

// The reply to a PhotoshopError, whatever raised it.
http::Reply photoshop_error_handler();

// The second check of the router, after the bridge check: synchronous (it may
// walk the class registry and talk to Photoshop), so it takes a work place.
http::RequestCheck verify_photoshop();

// Builds the router; the cached Photoshop object starts empty.
http::Router make_router();

}  // namespace pelnara::engine::routes
