// The Engine's JSON value. Members keep the order they were written in,
// which the pages and the desktop program read replies by.
#pragma once
#include <nlohmann/json.hpp>

namespace pelnara::engine {

using Json = nlohmann::ordered_json;

}  // namespace pelnara::engine
