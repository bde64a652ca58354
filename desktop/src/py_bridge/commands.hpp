// The Engine-forwarding commands: one body for every row of the forwarding
// table.
#pragma once

namespace pelnara::dispatcher {
class Registry;
}

namespace pelnara::py_bridge {

void register_commands(dispatcher::Registry& registry);

}  // namespace pelnara::py_bridge
