// Environment variables changed for a scope and put back as they were.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelnara::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, const std::string& value) { set(name, value); }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void save(const std::string& name);
  // Old values, restored last to first so that a name set twice gets its
  // first value back.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace pelnara::testing
