// The private environment of a program a C++ test starts, as
// tests/support/sandbox.mjs makes it for the JS tests: its own home,
// application-data, data, configuration, cache, state and runtime folders,
// and loopback cloud and storage hosts only (a closed port, unless the test
// names a stand-in peer's).
#pragma once
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "pelnara/testing/scoped_env.hpp"
#include "pelnara/testing/temp_folder.hpp"

namespace pelnara::testing {

// The cloud and storage hosts of the program: nothing listens on a privileged
// loopback port, so a connection there is refused at once.
inline constexpr const char* kClosedLoopback = "http://127.0.0.1:1";

class ProgramSandbox {
 public:
  ProgramSandbox();  // a fresh folder under the temporary folder, removed with the object

  const std::filesystem::path& root() const { return folder_.path(); }
  std::filesystem::path appdata() const { return root() / "appdata"; }

  // NAME=value pairs the program gets in place of the caller's.
  std::vector<std::pair<std::string, std::string>> variables() const;
  // The caller's environment without what the sandbox replaces (the folders
  // and every PELNARA_ setting), then `variables`.
  std::vector<std::string> child_environment() const;

 private:
  TempFolder folder_;
};

// For code under test that starts a program itself: this process's
// environment holds the sandbox's variables for the object's life, and the
// caller's values come back after.
class ScopedSandboxEnvironment {
 public:
  ScopedSandboxEnvironment();

  const ProgramSandbox& sandbox() const { return sandbox_; }

 private:
  ProgramSandbox sandbox_;
  ScopedEnv env_;
};

}  // namespace pelnara::testing
