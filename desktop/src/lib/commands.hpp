// The local folder and image commands and the workspace state commands.
#pragma once

namespace pelnara::dispatcher {
class Registry;
}

namespace pelnara::lib {

void register_commands(dispatcher::Registry& registry);

}  // namespace pelnara::lib
