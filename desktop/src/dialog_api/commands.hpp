// The dialog commands universal_dialog and select_folder.
#pragma once

namespace pelnara::dispatcher {
class Registry;
}

namespace pelnara::dialog_api {

void register_commands(dispatcher::Registry& registry);

}  // namespace pelnara::dialog_api
