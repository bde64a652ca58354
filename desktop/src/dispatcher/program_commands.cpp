/*
 * Gathers the command bodies of the separate modules into one Registry and returns it. Command
 * names must differ across all these modules, because Registry::add throws std::logic_error when a
 * name comes twice.
 */
#include "dispatcher/program_commands.hpp"

#include "boot/boot_commands.hpp"

#include "dispatcher/local_commands.hpp"
#include "lib/album_commands.hpp"
#include "pelnara_server/sign_in_commands.hpp"
#include "settings/global_settings.hpp"
#include "windows/app_commands.hpp"

namespace pelnara::dispatcher {

Registry program_commands() {
  Registry registry;
  windows::register_commands(registry);
  settings::register_commands(registry);
  register_local_commands(registry);
  lib::register_album_workspace_commands(registry);
  cloud::register_sign_in_commands(registry);
  boot::register_boot_commands(registry);
  return registry;
}

}  // namespace pelnara::dispatcher
