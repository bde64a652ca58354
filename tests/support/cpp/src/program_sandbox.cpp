#include "pelnara/testing/program_sandbox.hpp"

#include <string_view>

extern char** environ;

namespace pelnara::testing {

namespace fs = std::filesystem;

namespace {

bool replaced_by_sandbox(std::string_view entry) {
  for (std::string_view name : {"HOME=", "APPDATA=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME=",
                                "XDG_STATE_HOME=", "XDG_RUNTIME_DIR=", "PELNARA_"}) {
    if (entry.starts_with(name)) return true;
  }
  return false;
}

}  // namespace

ProgramSandbox::ProgramSandbox() {
  for (const auto& [name, folder] : variables()) {
    if (!name.starts_with("PELNARA_")) fs::create_directories(folder);
  }
  fs::permissions(root() / "runtime", fs::perms::owner_all);
}

std::vector<std::pair<std::string, std::string>> ProgramSandbox::variables() const {
  const fs::path home = root() / "home";
  return {
      {"HOME", home.string()},
      {"APPDATA", appdata().string()},
      {"XDG_DATA_HOME", (home / ".local" / "share").string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_CACHE_HOME", (home / ".cache").string()},
      {"XDG_STATE_HOME", (home / ".local" / "state").string()},
      {"XDG_RUNTIME_DIR", (root() / "runtime").string()},
      {"PELNARA_CLOUD_URL", kClosedLoopback},
      {"PELNARA_STORAGE_URL", kClosedLoopback},
  };
}

std::vector<std::string> ProgramSandbox::child_environment() const {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (!replaced_by_sandbox(*e)) env.emplace_back(*e);
  }
  for (const auto& [name, value] : variables()) env.push_back(name + "=" + value);
  return env;
}

ScopedSandboxEnvironment::ScopedSandboxEnvironment() {
  for (const auto& [name, value] : sandbox_.variables()) env_.set(name, value);
}

}  // namespace pelnara::testing
