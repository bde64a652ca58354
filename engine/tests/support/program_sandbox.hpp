// The private environment of a program a C++ test starts, as
// tests/support/sandbox.mjs makes it for the JS tests: its own home,
// application-data, data, configuration, cache, state and runtime folders,
// and loopback cloud and storage hosts only (no test here needs a peer).
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelnara::engine::testing {

// The cloud and storage hosts of the program: nothing listens on a privileged
// loopback port, so a connection there is refused at once.
inline constexpr const char* kClosedLoopback = "http://127.0.0.1:1";

class ProgramSandbox {
 public:
  ProgramSandbox();   // a fresh folder under the temporary folder
  ~ProgramSandbox();  // removes it
  ProgramSandbox(const ProgramSandbox&) = delete;
  ProgramSandbox& operator=(const ProgramSandbox&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path appdata() const { return root_ / "appdata"; }

  // NAME=value pairs the program gets in place of the caller's.
  std::vector<std::pair<std::string, std::string>> variables() const;
  // The caller's environment without what the sandbox replaces (the folders
  // and every PELNARA_ setting), then `variables`.
  std::vector<std::string> child_environment() const;

 private:
  std::filesystem::path root_;
};

// For code under test that starts a program itself: this process's
// environment holds the sandbox's variables for the object's life, and the
// caller's values come back after.
class ScopedSandboxEnvironment {
 public:
  ScopedSandboxEnvironment();
  ~ScopedSandboxEnvironment();
  ScopedSandboxEnvironment(const ScopedSandboxEnvironment&) = delete;
  ScopedSandboxEnvironment& operator=(const ScopedSandboxEnvironment&) = delete;

  const ProgramSandbox& sandbox() const { return sandbox_; }

 private:
  ProgramSandbox sandbox_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace pelnara::engine::testing
