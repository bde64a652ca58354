/*
 * Registers the commands that read and save the settings document, leaving an unknown
 * application-data folder to read_settings and write_settings.
 */
#include "settings/commands.hpp"

#include "dispatcher/dispatcher.hpp"
#include "settings/global_settings.hpp"

namespace pelnara::settings {

void register_commands(dispatcher::Registry& registry) {
  using dispatcher::Args;
  using dispatcher::CommandContext;
  using dispatcher::Outcome;
  registry.add("get_global_settings",
               [](const Args&, const CommandContext& ctx) -> Outcome { return read_settings(ctx.app.app_data_dir()); });
  registry.add("save_global_settings", [](const Args& args, const CommandContext& ctx) -> Outcome {
    // A failed write is the command's ordinary result false, not an error text, and no event goes
    // out.
    if (!write_settings(ctx.app.app_data_dir(), args.json("settings"))) return false;
    ctx.app.emit(kRefreshEvent, nullptr);
    return true;
  });
}

}  // namespace pelnara::settings
