/*
 * Registers the folder scan as the command "scan_local_folder", which passes its "path" argument
 * on and answers the scan's result.
 */
#include "upload/commands.hpp"

#include "dispatcher/dispatcher.hpp"
#include "upload/scan_local_folder.hpp"

namespace pelnara::upload {

void register_commands(dispatcher::Registry& registry) {
  registry.add("scan_local_folder", [](const dispatcher::Args& a, const dispatcher::CommandContext&) {
    return scan_local_folder(a.text("path"));
  });
}

}  // namespace pelnara::upload
