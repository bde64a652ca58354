// The resolved permission capability: which core and plug-in operations a
// window's page may call, and the scopes that bound what they touch.
#pragma once
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pelnara/shell/types.hpp"

namespace pelnara::shell {

struct Grant {
  std::string operation;             // "plugin:<module>|<op>"
  std::vector<std::string> windows;  // exact labels
  bool local_only = true;            // only pages of the program's own origin
};

// Glob patterns: "*" matches within one path segment (any text for URLs),
// "**" across segments, "?" one character.
bool glob_match(std::string_view pattern, std::string_view text, bool path_mode);

// A path scope. Picked paths (from the open dialog) are added for the rest of
// the run; a picked folder covers what it holds.
class PathScope {
 public:
  PathScope() = default;
  PathScope(std::vector<std::string> allow, std::vector<std::string> deny)
      : allow_(std::move(allow)), deny_(std::move(deny)) {}
  PathScope(const PathScope& other);
  PathScope& operator=(const PathScope& other);

  // Replaces "$APPDATA" in the patterns; without a folder those patterns never match.
  void set_app_data(std::optional<std::filesystem::path> folder);
  // Fails with "forbidden path: <path>".
  Result<void> check(const std::filesystem::path& path) const;
  void allow_picked(const std::filesystem::path& path, bool recursive);

 private:
  std::vector<std::string> expanded(const std::vector<std::string>& patterns) const;
  mutable std::mutex mutex_;
  std::vector<std::string> allow_;
  std::vector<std::string> deny_;
  std::optional<std::string> app_data_;
  std::vector<std::pair<std::string, bool>> picked_;  // path, covers what it holds
};

class UrlScope {
 public:
  UrlScope() = default;
  UrlScope(std::vector<std::string> allow, std::vector<std::string> deny)
      : allow_(std::move(allow)), deny_(std::move(deny)) {}
  Result<void> check(std::string_view url) const;

 private:
  std::vector<std::string> allow_;
  std::vector<std::string> deny_;
};

class Capability {
 public:
  // Reads the resolved form written by tools/capability/resolve_capability.mjs.
  static Result<Capability> parse(std::string_view resolved_json);

  // Fails with "Command <op> not allowed by ACL".
  Result<void> check(std::string_view operation, std::string_view window_label, bool local_origin) const;
  const std::vector<Grant>& grants() const { return grants_; }
  PathScope& fs_scope() { return fs_scope_; }
  const PathScope& fs_scope() const { return fs_scope_; }
  const UrlScope& opener_scope() const { return opener_scope_; }

 private:
  std::vector<Grant> grants_;
  PathScope fs_scope_;
  UrlScope opener_scope_;
};

}  // namespace pelnara::shell
