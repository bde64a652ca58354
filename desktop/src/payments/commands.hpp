// The checkout command.
#pragma once
#include "dispatcher/dispatcher.hpp"

namespace pelnara::payments {

void register_commands(dispatcher::Registry& registry);

}  // namespace pelnara::payments
