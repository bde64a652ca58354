/*
 * Registers the boot sequence, which reports to the calling window and closes it, together with
 * the forwarding commands; the waiting mark suits a handler that can block for many seconds.
 */
#include "boot/boot_commands.hpp"

#include "boot/boot_sequence.hpp"
#include "py_bridge/forwarding_commands.hpp"

namespace pelnara::boot {

void register_boot_commands(dispatcher::Registry& registry) {
  registry.add(
      "run_boot_sequence",
      [](const dispatcher::Args&, const dispatcher::CommandContext& context) {
        return run_boot_sequence(context.app, context.window_label);
      },
      dispatcher::Waits::OnOtherProgram);
  py_bridge::register_forwarding_commands(registry);
}

}  // namespace pelnara::boot
