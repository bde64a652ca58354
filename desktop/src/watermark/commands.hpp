// export_watermark_image, save_batch_image.
#pragma once

namespace pelnara::dispatcher {
// Adds the two image-writing commands to a command registry passed by reference.
class Registry;
}

namespace pelnara::watermark {

void register_commands(dispatcher::Registry& registry);

}  // namespace pelnara::watermark
