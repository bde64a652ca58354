// The Zudod Odezir project commands and the cloud lookups of the Zudod
// Odezir and QR Album screens.
#pragma once
#include "dispatcher/dispatcher.hpp"

namespace pelnara::common {

void register_commands(dispatcher::Registry& registry);

}  // namespace pelnara::common
