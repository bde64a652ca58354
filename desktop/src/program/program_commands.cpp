#include "program/program_commands.hpp"

#include "boot/commands.hpp"
#include "common/commands.hpp"
#include "converter/commands.hpp"
#include "dialog_api/commands.hpp"
#include "extract_selected_images/commands.hpp"
#include "lib/commands.hpp"
#include "payments/commands.hpp"
#include "pelnara_server/commands.hpp"
#include "py_bridge/commands.hpp"
#include "qr_album/commands.hpp"
#include "server_data_sync/commands.hpp"
#include "settings/commands.hpp"
#include "upload/commands.hpp"
#include "watermark/commands.hpp"
#include "windows/commands.hpp"

namespace pelnara::program {

dispatcher::Registry program_commands() {
  dispatcher::Registry registry;
  windows::register_commands(registry);
  settings::register_commands(registry);
  lib::register_commands(registry);
  upload::register_commands(registry);
  extract_selected_images::register_commands(registry);
  converter::register_commands(registry);
  cloud::register_commands(registry);
  boot::register_commands(registry);
  py_bridge::register_commands(registry);
  dialog_api::register_commands(registry);
  watermark::register_commands(registry);
  qr_album::register_commands(registry);
  common::register_commands(registry);
  payments::register_commands(registry);
  server_data_sync::register_commands(registry);
  return registry;
}

}  // namespace pelnara::program
