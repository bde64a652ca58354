// Shared set-up of the desktop tests on the headless shell: contexts over the
// fixture and the real registries, page messages and their replies. Folders,
// environment and files come from the test-support library.
#pragma once
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/generated_context.hpp"
#include "pelnara/shell/headless.hpp"
#include "pelnara/testing/temp_folder.hpp"

namespace pelnara::generated {
extern const pelnara::shell::RegistryTables test_registry;
}

namespace pelnara::testing {

using shell::Json;

inline shell::Context fixture_context() {
  auto context = shell::context_from_registry(generated::test_registry);
  if (!context) throw std::runtime_error(context.error());
  return std::move(*context);
}

inline shell::Context program_context() {
  auto context = app::generated_context();
  if (!context) throw std::runtime_error(context.error());
  return std::move(*context);
}

// A message as the page API sends it.
inline Json call(std::uint64_t id, const std::string& cmd, Json args = Json::object()) {
  return {{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
}

inline std::vector<shell::PageDelivery> replies(const shell::HeadlessApp& app, const std::string& label) {
  std::vector<shell::PageDelivery> out;
  for (auto& d : app.deliveries(label)) {
    if (d.kind == shell::PageDelivery::Kind::Reply) out.push_back(d);
  }
  return out;
}

// Sends one call from the window's page and waits until everything it
// started has settled; its answer.
inline shell::PageDelivery ask(shell::HeadlessApp& app, const std::string& label, std::uint64_t id,
                               const std::string& cmd, Json args = Json::object()) {
  app.page_message(label, call(id, cmd, std::move(args)));
  app.settle();
  for (auto& d : replies(app, label)) {
    if (d.id == id) return d;
  }
  throw std::runtime_error("no answer to " + cmd + " in " + label);
}

}  // namespace pelnara::testing
