// Shared set-up of the shell tests: contexts over the fixture and the real
// registries, and a headless application.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/generated_context.hpp"
#include "pelnara/shell/headless.hpp"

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

// Points APPDATA at a fresh folder for the test's life.
class TempAppData {
 public:
  TempAppData() {
    root_ = std::filesystem::temp_directory_path() /
            ("pelnara-shell-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(root_);
    setenv("APPDATA", root_.c_str(), 1);
  }
  ~TempAppData() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    unsetenv("APPDATA");
  }
  std::filesystem::path root() const { return root_; }
  std::filesystem::path app_folder() const { return root_ / "com.pelnara.studio"; }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path root_;
};

}  // namespace pelnara::testing
