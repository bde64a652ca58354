// The Zudod Odezir project commands.
#pragma once
#include "dispatcher/dispatcher.hpp"

namespace pelnara::common {

void register_commands(dispatcher::Registry& registry);

}  // namespace pelnara::common
