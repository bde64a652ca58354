// The command bodies of the whole program, as the shell gets them.
#pragma once
#include "dispatcher/dispatcher.hpp"

namespace pelnara::program {

// Every module that carries application commands, each through its own
// <module>/commands.hpp register_commands.
dispatcher::Registry program_commands();

}  // namespace pelnara::program
