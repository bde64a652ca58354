// The router `converter`: batch PSD conversion. A start request records a
// task and converts its files one after another in a background job; a
// progress request answers the task's record. Tasks live for the process.
#pragma once
#include <string>
#include <string_view>

#include "http/router.hpp"

namespace pelnara::engine::converter {

http::Router make_router();

// A random version-4 UUID in its 36-character lower-case form.
std::string new_task_id();

// The text after the path's last "/" or "\" (or a drive's colon).
std::string base_name(std::string_view path);

}  // namespace pelnara::engine::converter
