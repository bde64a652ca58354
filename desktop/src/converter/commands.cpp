/*
 * Exposes the PSD export and the PSD preview as commands. Both handlers read their arguments as
 * text, ignore the context and turn a failed Result into the command's error.
 */
#include "converter/commands.hpp"

#include "converter/psd_export.hpp"
#include "converter/psd_thumbnail.hpp"
#include "dispatcher/dispatcher.hpp"
#include "pelnara/base/result.hpp"

namespace pelnara::converter {

void register_commands(dispatcher::Registry& registry) {
  registry.add("export_psd_to_image",
               [](const dispatcher::Args& a, const dispatcher::CommandContext&) -> dispatcher::Outcome {
                 auto written = export_psd_to_image(a.text("filePath"), a.text("outputDir"), a.text("outputFormat"));
                 if (!written) return fail(written.error());
                 // The answer is the path of the written file, not its contents.
                 return *written;
               });
  registry.add("get_psd_thumbnail",
               [](const dispatcher::Args& a, const dispatcher::CommandContext&) -> dispatcher::Outcome {
                 // The size limit is left at its default, so a caller of the command cannot raise
                 // it.
                 auto preview = psd_thumbnail(a.text("filePath"));
                 if (!preview) return fail(preview.error());
                 return *preview;
               });
}

}  // namespace pelnara::converter
