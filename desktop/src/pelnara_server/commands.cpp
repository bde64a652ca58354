#include "pelnara_server/commands.hpp"

#include "pelnara/base/result.hpp"
#include "pelnara_server/logout_command.hpp"
#include "pelnara_server/sign_in.hpp"

namespace pelnara::cloud {

void register_commands(dispatcher::Registry& registry) {
  // A task, not on the main loop: the opener may stay until the browser it
  // started is closed, and the sign-in hand-back must get through meanwhile.
  registry.add(
      "open_browser_login",
      [](const dispatcher::Args&, const dispatcher::CommandContext& context) -> dispatcher::Outcome {
        auto opened = open_browser_login(context.app);
        if (!opened) return fail(opened.error());
        return nullptr;
      },
      dispatcher::Waits::OnOtherProgram);
  // A task: it waits for the cloud.
  registry.add(
      "logout_app",
      [](const dispatcher::Args&, const dispatcher::CommandContext& context) -> dispatcher::Outcome {
        auto reply = logout_command(context.app);
        if (!reply) return fail(reply.error());
        return dispatcher::Json(*reply);
      },
      dispatcher::Waits::OnOtherProgram);
}

}  // namespace pelnara::cloud
