/*
 * Registers the two commands that write images sent by a page as data URLs. Each passes its text
 * arguments to a watermark writer and answers the written path or the writer's error.
 */
#include "watermark/commands.hpp"

#include "dispatcher/dispatcher.hpp"
#include "watermark/watermark_files.hpp"

namespace pelnara::watermark {

using dispatcher::Args;
using dispatcher::CommandContext;
using dispatcher::Outcome;

void register_commands(dispatcher::Registry& registry) {
  registry.add("export_watermark_image", [](const Args& a, const CommandContext&) -> Outcome {
    auto written = export_watermark_image(a.text("dataUrl"), a.text("filePath"));
    // Outcome is not the writer's Result type, so error and value are handed over separately.
    if (!written) return fail(written.error());
    return *written;
  });
  registry.add("save_batch_image", [](const Args& a, const CommandContext&) -> Outcome {
    auto written = save_batch_image(a.text("dataUrl"), a.text("fileName"), a.text("rootPath"));
    if (!written) return fail(written.error());
    return *written;
  });
}

}  // namespace pelnara::watermark
