// The commands that hand a page's request to the Engine unchanged and its
// JSON back: one table row per command, one body for all.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/state.hpp"
#include "pelnara/base/result.hpp"

namespace pelnara::py_bridge {

enum class ForwardBody { None, Payload, TaskId };

struct ForwardRoute {
  std::string_view command;
  std::string_view method;
  std::string_view path;
  ForwardBody body;
};

const std::vector<ForwardRoute>& forwarding_routes();
const ForwardRoute* find_forwarding_route(std::string_view command);

// The request body of a route from the command's page arguments: `payload`
// as it came, {"task_id": taskId}, or nothing.
std::optional<nlohmann::json> forwarded_body(const ForwardRoute& route, const nlohmann::json& args);

// One Engine call for the route, no token. Blocks.
Result<nlohmann::json> forward_to_engine(const app::AppState& state, const ForwardRoute& route,
                                         const nlohmann::json& args);

}  // namespace pelnara::py_bridge
