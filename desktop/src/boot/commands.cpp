/*
 * Registers the boot sequence alone, with a handler that ignores its arguments and answers only
 * once the sequence has ended for the calling window.
 */
#include "boot/commands.hpp"

#include "boot/boot_sequence.hpp"
#include "dispatcher/dispatcher.hpp"

namespace pelnara::boot {

void register_commands(dispatcher::Registry& registry) {
  registry.add(
      "run_boot_sequence",
      [](const dispatcher::Args&, const dispatcher::CommandContext& context) {
        return run_boot_sequence(context.app, context.window_label);
      },
      dispatcher::Waits::OnOtherProgram);
}

}  // namespace pelnara::boot
