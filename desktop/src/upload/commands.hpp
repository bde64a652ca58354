// scan_local_folder.
#pragma once

namespace pelnara::dispatcher {
// Adds the folder scan to a command registry, which is passed by reference only.
class Registry;
}

namespace pelnara::upload {

void register_commands(dispatcher::Registry& registry);

}  // namespace pelnara::upload
