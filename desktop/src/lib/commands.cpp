/*
 * Binds command names to the library functions that do the work. A handler takes its arguments
 * from Args by name and type, calls one function and returns that function's result, so errors
 * pass through to the dispatcher as they are. Only the retouch target and thumbnail handlers use
 * the context, to reach the application. The two retouch commands are also marked as waiting on
 * another program.
 */
#include "lib/commands.hpp"

#include "dispatcher/dispatcher.hpp"
#include "lib/folders.hpp"
#include "lib/retouch.hpp"
#include "lib/templates.hpp"
#include "lib/thumbnails.hpp"
#include "lib/workspace_commands.hpp"
#include "pelnara/base/file_io.hpp"

namespace pelnara::lib {

using dispatcher::Args;
using dispatcher::CommandContext;

// The quoted argument names are what callers must send, so renaming one here changes the command's
// interface.
void register_commands(dispatcher::Registry& registry) {
  registry.add("get_sub_folders", [](const Args& a, const CommandContext&) {
    return get_sub_folders(a.text("folderPath"), a.boolean("recursive"));
  });
  registry.add("get_folder_images",
               [](const Args& a, const CommandContext&) { return get_folder_images(a.text("folderPath")); });
  registry.add("get_file_size", [](const Args& a, const CommandContext&) { return get_file_size(a.text("filePath")); });
  registry.add("save_final_image", [](const Args& a, const CommandContext&) {
    return save_final_image(a.text("path"), a.text("base64Data"));
  });

  registry.add(
      "select_retouch_target",
      [](const Args& a, const CommandContext& ctx) { return select_retouch_target(ctx.app, a.text("mode")); },
      dispatcher::Waits::OnOtherProgram);
  // This check keeps only the verdict: the parsed payload is dropped, and the retouch command
  // below parses its JSON again.
  registry.add_record_type(dispatcher::ArgType::RetouchSettings, [](const dispatcher::Json& value) -> Result<void> {
    auto payload = parse_retouch_payload(value);
    if (!payload) return fail(payload.error());
    return {};
  });
  registry.add(
      "execute_pelnara_retouch",
      [](const Args& a, const CommandContext&) -> dispatcher::Outcome {
        // The temporary folder is obtained first, so a failure to get one is returned before the
        // retouch starts.
        auto folder = base::private_temp_folder();
        if (!folder) return fail(folder.error());
        // The parse result is dereferenced directly, so this handler requires `data` that
        // parse_retouch_payload accepts, the same test the RetouchSettings record type applies.
        return execute_pelnara_retouch(*parse_retouch_payload(a.json("data")), *folder);
      },
      dispatcher::Waits::OnOtherProgram);

  registry.add("get_used_images",
               [](const Args& a, const CommandContext&) { return get_used_images(a.text("folderPath")); });
  registry.add("get_used_templates",
               [](const Args& a, const CommandContext&) { return get_used_templates(a.text("folderPath")); });
  registry.add("mark_images_used", [](const Args& a, const CommandContext&) {
    return mark_images_used(a.text("folderPath"), a.text_list("imagePaths"));
  });
  registry.add("remove_images_used", [](const Args& a, const CommandContext&) {
    return remove_images_used(a.text("folderPath"), a.text_list("imagePaths"));
  });
  registry.add("save_ai_designer_state", [](const Args& a, const CommandContext&) {
    return save_ai_designer_state(a.text("folderPath"), a.json("data"));
  });
  registry.add("get_ai_designer_state",
               [](const Args& a, const CommandContext&) { return get_ai_designer_state(a.text("folderPath")); });
  // Waits for its photo tasks, which decode on the shell's pool for blocking
  // work, so it never holds the workers those tasks would need.
  registry.add("get_thumbnails", [](const Args& a, const CommandContext& ctx) {
    // The task lambda captures the application by reference, not the context, so the application
    // must outlive the call to get_thumbnails.
    auto& app = ctx.app;
    return get_thumbnails(a.text("folderPath"),
                          [&app](std::function<void()> task) { app.spawn_blocking(std::move(task)); });
  });
  // This command, get_thumbnails and the four template commands below are also registered by
  // register_album_workspace_commands, so a change to a name or argument has to be made in both
  // places.
  registry.add("get_templates", [](const Args& a, const CommandContext&) { return get_templates(a.text("basePath")); });
  registry.add("load_favorite_template",
               [](const Args& a, const CommandContext&) { return load_favorite_template(a.text("folderPath")); });
  registry.add("save_favorite_template", [](const Args& a, const CommandContext&) {
    return save_favorite_template(a.text("folderPath"), a.json("favArray"));
  });
  registry.add("mark_templates_used", [](const Args& a, const CommandContext&) {
    return mark_templates_used(a.text("folderPath"), a.text_list("templatePaths"));
  });
  registry.add("mark_templates_unused", [](const Args& a, const CommandContext&) {
    return mark_templates_unused(a.text("folderPath"), a.text_list("templatePaths"));
  });
}

}  // namespace pelnara::lib
