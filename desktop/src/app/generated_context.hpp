// The program's own context: configuration, capability and the asset
// registry packed into the program at build time.
#pragma once
#include "pelnara/shell/context.hpp"

namespace pelnara::app {

shell::Result<shell::Context> generated_context();

}  // namespace pelnara::app
