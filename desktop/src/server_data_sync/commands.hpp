// The manual server sync command.
#pragma once
#include "dispatcher/dispatcher.hpp"

namespace pelnara::server_data_sync {

void register_commands(dispatcher::Registry& registry);

}  // namespace pelnara::server_data_sync
