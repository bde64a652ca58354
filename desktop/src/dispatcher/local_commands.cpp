/*
 * Connects local file commands to functions that know nothing of the dispatcher. Each lambda reads
 * the decoded arguments by their page key, passes them on as plain values and hands back the
 * result as an Outcome. No registration names a Waits value, so Waits::OnItself applies
 * throughout.
 */
#include "dispatcher/local_commands.hpp"

#include "converter/psd_export.hpp"
#include "dispatcher/dispatcher.hpp"
#include "extract_selected_images/copy_selected_images.hpp"
#include "lib/folders.hpp"
#include "lib/workspace_commands.hpp"
#include "upload/scan_local_folder.hpp"

namespace pelnara::dispatcher {

// Each name must be in the catalogue and not yet registered, otherwise add throws. The keys read
// in the lambdas have to match the declared ones exactly: the getters throw on a key that was not
// decoded.
void register_local_commands(Registry& registry) {
  registry.add("get_sub_folders", [](const Args& a, const CommandContext&) {
    return lib::get_sub_folders(a.text("folderPath"), a.boolean("recursive"));
  });
  registry.add("get_folder_images",
               [](const Args& a, const CommandContext&) { return lib::get_folder_images(a.text("folderPath")); });
  registry.add("get_file_size",
               [](const Args& a, const CommandContext&) { return lib::get_file_size(a.text("filePath")); });
  registry.add("save_final_image", [](const Args& a, const CommandContext&) {
    return lib::save_final_image(a.text("path"), a.text("base64Data"));
  });

  registry.add("get_used_images",
               [](const Args& a, const CommandContext&) { return lib::get_used_images(a.text("folderPath")); });
  registry.add("get_used_templates",
               [](const Args& a, const CommandContext&) { return lib::get_used_templates(a.text("folderPath")); });
  registry.add("mark_images_used", [](const Args& a, const CommandContext&) {
    return lib::mark_images_used(a.text("folderPath"), a.text_list("imagePaths"));
  });
  registry.add("remove_images_used", [](const Args& a, const CommandContext&) {
    return lib::remove_images_used(a.text("folderPath"), a.text_list("imagePaths"));
  });
  registry.add("save_ai_designer_state", [](const Args& a, const CommandContext&) {
    // The state is passed on as raw JSON, without a conversion to a declared type.
    return lib::save_ai_designer_state(a.text("folderPath"), a.json("data"));
  });
  registry.add("get_ai_designer_state",
               [](const Args& a, const CommandContext&) { return lib::get_ai_designer_state(a.text("folderPath")); });

  registry.add("scan_local_folder",
               [](const Args& a, const CommandContext&) { return upload::scan_local_folder(a.text("path")); });
  registry.add("copy_selected_images", [](const Args& a, const CommandContext& ctx) {
    auto& app = ctx.app;
    // The copy reports events through this callback, so it needs no App of its own. The callback
    // holds app by reference and must not outlive it.
    return extract_selected_images::copy_selected_images(
        a.text("projectRootStr"), [&app](const std::string& event, const Json& payload) { app.emit(event, payload); });
  });
  // The return type is spelled out because the two returns have different types, an unexpected and
  // the written value, from which a lambda cannot deduce one.
  registry.add("export_psd_to_image", [](const Args& a, const CommandContext&) -> Outcome {
    auto written = converter::export_psd_to_image(a.text("filePath"), a.text("outputDir"), a.text("outputFormat"));
    if (!written) return tl::unexpected<std::string>(written.error());
    return *written;
  });
}

}  // namespace pelnara::dispatcher
