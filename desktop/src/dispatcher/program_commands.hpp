// The command bodies of the whole program, as the shell gets them.
#pragma once
#include "dispatcher/dispatcher.hpp"

namespace pelnara::dispatcher {

// Every module that carries application commands registers them here.
Registry program_commands();

}  // namespace pelnara::dispatcher
