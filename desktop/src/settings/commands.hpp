// get_global_settings and save_global_settings (which tells every window
// with "refresh-selectors" after a successful write).
#pragma once

namespace pelnara::dispatcher {
class Registry;
}

namespace pelnara::settings {

void register_commands(dispatcher::Registry& registry);

}  // namespace pelnara::settings
