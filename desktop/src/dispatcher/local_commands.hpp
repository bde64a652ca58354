// Registers the local folder, image, workspace state, folder scan,
// selection copy and PSD export commands, whose bodies live in their own
// modules.
#pragma once

namespace pelnara::dispatcher {

class Registry;
void register_local_commands(Registry& registry);

}  // namespace pelnara::dispatcher
