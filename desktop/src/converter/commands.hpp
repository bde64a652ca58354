// export_psd_to_image and get_psd_thumbnail.
#pragma once

namespace pelnara::dispatcher {
class Registry;
}

namespace pelnara::converter {

void register_commands(dispatcher::Registry& registry);

}  // namespace pelnara::converter
