/*
 * Registers one handler per forwarding route. When called, a handler picks out the argument its
 * route needs, passes it to forward_to_engine and returns the Engine's reply or error text.
 */
#include "py_bridge/commands.hpp"

#include "dispatcher/dispatcher.hpp"
#include "py_bridge/forwarding_commands.hpp"

namespace pelnara::py_bridge {

void register_commands(dispatcher::Registry& registry) {
  // Each handler keeps a reference to its row, which stays valid because forwarding_routes returns
  // a static vector.
  for (const auto& route : forwarding_routes()) {
    registry.add(
        std::string(route.command),
        [&route](const dispatcher::Args& args, const dispatcher::CommandContext& context) -> dispatcher::Outcome {
          nlohmann::json page_args = nlohmann::json::object();
          if (route.body == ForwardBody::Payload) page_args["payload"] = args.json("payload");
          if (route.body == ForwardBody::TaskId) page_args["taskId"] = args.text("taskId");
          return forward_to_engine(*context.app.state<app::AppState>(), route, page_args);
        },
        dispatcher::Waits::OnOtherProgram);
  }
}

}  // namespace pelnara::py_bridge
