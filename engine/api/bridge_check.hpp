// The bridge signature check as the framework runs it: the first request
// check of every router, over decript's process-wide guard.
#pragma once
#include "http/router.hpp"

namespace pelnara::engine::bridge_check {

// Refuses a request whose nonce or signature the guard does not accept with
// 403 {"detail": <the guard's reason>}.
http::RequestCheck verify_bridge_signature();

}  // namespace pelnara::engine::bridge_check
