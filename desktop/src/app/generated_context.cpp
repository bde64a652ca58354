#include "app/generated_context.hpp"

namespace pelnara::generated {
extern const pelnara::shell::RegistryTables registry;
}

namespace pelnara::app {

shell::Result<shell::Context> generated_context() { return shell::context_from_registry(generated::registry); }

}  // namespace pelnara::app
