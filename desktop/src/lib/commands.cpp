#include "lib/commands.hpp"

#include "dispatcher/dispatcher.hpp"
#include "lib/folders.hpp"
#include "lib/workspace_commands.hpp"

namespace pelnara::lib {

using dispatcher::Args;
using dispatcher::CommandContext;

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
}

}  // namespace pelnara::lib
