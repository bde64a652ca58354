// copy_selected_images, with its progress events.
#pragma once

namespace pelnara::dispatcher {
class Registry;
}

namespace pelnara::extract_selected_images {

void register_commands(dispatcher::Registry& registry);

}  // namespace pelnara::extract_selected_images
