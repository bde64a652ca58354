// The boot module's command (run_boot_sequence).
#pragma once

namespace pelnara::dispatcher {
class Registry;
}

namespace pelnara::boot {

void register_commands(dispatcher::Registry& registry);

}  // namespace pelnara::boot
