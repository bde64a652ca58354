// The context compiled into the program: configuration, capability and the
// embedded asset registry.
#pragma once
#include "pelnara/shell/context.hpp"

namespace pelnara::app {

shell::Result<shell::Context> context_from_registry(const shell::RegistryTables& tables);
// The program's own context (from the generated registry).
shell::Result<shell::Context> generated_context();

}  // namespace pelnara::app
