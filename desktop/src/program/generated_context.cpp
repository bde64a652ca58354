#include "program/generated_context.hpp"

#include "pelnara/shell/asset_server.hpp"
#include "updater/updater.hpp"

namespace pelnara::generated {
extern const pelnara::shell::RegistryTables registry;
}

namespace pelnara::program {

std::string with_storage_media(std::string_view csp) {
  // A plain-http storage host is a loopback stand-in (the host setting
  // allows http nowhere else); https hosts are covered by "https:" already.
  auto host = updater::storage_host();
  if (!host || !host->starts_with("http://")) return std::string(csp);
  return shell::extend_csp(csp, "media-src", {*host});
}

shell::Result<shell::Context> generated_context() {
  auto context = shell::context_from_registry(generated::registry);
  if (!context) return context;
  context->config.csp = with_storage_media(context->config.csp);
  return context;
}

}  // namespace pelnara::program
