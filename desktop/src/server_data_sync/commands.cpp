#include "server_data_sync/commands.hpp"

#include "server_data_sync/server_sync.hpp"

namespace pelnara::server_data_sync {

void register_commands(dispatcher::Registry& registry) {
  // It waits for the cloud, page after page.
  registry.add(
      "manual_server_sync",
      [](const dispatcher::Args&, const dispatcher::CommandContext& ctx) -> dispatcher::Outcome {
        return manual_server_sync(ctx.app);
      },
      dispatcher::Waits::OnOtherProgram);
}

}  // namespace pelnara::server_data_sync
