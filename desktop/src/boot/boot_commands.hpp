// The commands of the boot module and the Engine bridge, for the dispatcher.
#pragma once
#include "dispatcher/dispatcher.hpp"

namespace pelnara::boot {

// run_boot_sequence and the Engine-forwarding commands.
void register_boot_commands(dispatcher::Registry& registry);

}  // namespace pelnara::boot
