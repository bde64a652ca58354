// What the application does with one request, in the order router.hpp
// describes: match, parse, checks, validation, handler, faults.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include <httplib.h>

#include "loopback_server.hpp"
#include "router.hpp"

namespace pelnara::engine::http {

// The reply to `request` from the first of `routers` that serves its path.
// The jobs of a handler that answered (itself, or through a fault its
// router maps) are added to `after_reply`.
Reply dispatch(const std::vector<Router>& routers, const httplib::Request& request, JobsAfterReply& after_reply);

// The JSON type name of a model member's kind: "string", "integer", ...
const char* kind_name(ModelField::Kind kind);

// ASCII letters in lower case, everything else as it is.
std::string ascii_lower(std::string text);

}  // namespace pelnara::engine::http
