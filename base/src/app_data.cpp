/*
 * Both paths come from environment variables read again at each call, so the database path follows
 * whichever folder the first usable variable gives.
 */
#include "pelnara/base/app_data.hpp"

#include <cstdlib>

namespace pelnara::base {

namespace {
const char* non_empty_env(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset; otherwise it would give a path relative to the working
  // directory.
  return (v && *v) ? v : nullptr;
}
}  // namespace

std::optional<std::filesystem::path> app_data_dir() {
  if (const char* appdata = non_empty_env("APPDATA")) {
    return std::filesystem::path(appdata) / kAppIdentifier;
  }
  if (const char* xdg = non_empty_env("XDG_DATA_HOME")) {
    return std::filesystem::path(xdg) / kAppIdentifier;
  }
  if (const char* home = non_empty_env("HOME")) {
    return std::filesystem::path(home) / ".local" / "share" / kAppIdentifier;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> database_path() {
  auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / kDatabaseFileName;
}

}  // namespace pelnara::base
