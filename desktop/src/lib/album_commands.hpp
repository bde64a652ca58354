// Registration of the album workspace commands: thumbnails, templates,
// favourites and the used-template marks.
#pragma once
#include "dispatcher/dispatcher.hpp"

namespace pelnara::lib {

void register_album_workspace_commands(dispatcher::Registry& registry);

}  // namespace pelnara::lib
