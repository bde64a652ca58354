/*
 * Decides what a page may do: which operations its window may call, which files it may reach and
 * which URLs it may open. Capability::parse reads grants and scopes from one JSON document, and
 * the check methods answer with success or an error text. Both scopes try deny patterns before
 * allow patterns through glob_match, and refuse whatever nothing allows. PathScope can also grow
 * at run time through allow_picked, so a mutex guards its state.
 */
#include "pelnara/shell/capability.hpp"

#include <algorithm>

namespace pelnara::shell {

bool glob_match(std::string_view p, std::string_view t, bool path_mode) {
  // Iterative matcher with backtracking for the last star.
  std::size_t pi = 0, ti = 0, star_p = std::string_view::npos, star_t = 0;
  bool star_crosses = false;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star_crosses = !path_mode || (pi + 1 < p.size() && p[pi + 1] == '*');
      pi += star_crosses && path_mode ? 2 : 1;
      star_p = pi;
      star_t = ti;
      continue;
    }
    if (pi < p.size() && (p[pi] == '?' ? !(path_mode && t[ti] == '/') : p[pi] == t[ti])) {
      ++pi;
      ++ti;
      continue;
    }
    // On a mismatch the latest star takes one more character and matching resumes just after it. A
    // star that may not cross gives up when that character is a slash.
    if (star_p != std::string_view::npos && (star_crosses || t[star_t] != '/')) {
      pi = star_p;
      ti = ++star_t;
      continue;
    }
    return false;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // Text is used up here, so what remains of the pattern may only be stars.
  return pi == p.size();
}

PathScope::PathScope(const PathScope& other) {
  // Only the source needs locking; no other thread can know the object under construction.
  std::lock_guard lock(other.mutex_);
  allow_ = other.allow_;
  deny_ = other.deny_;
  app_data_ = other.app_data_;
  picked_ = other.picked_;
}

PathScope& PathScope::operator=(const PathScope& other) {
  if (this == &other) return *this;
  // Takes both mutexes without deadlock when two threads assign in opposite directions. The
  // self-test above keeps one mutex from being locked twice.
  std::scoped_lock lock(mutex_, other.mutex_);
  allow_ = other.allow_;
  deny_ = other.deny_;
  app_data_ = other.app_data_;
  picked_ = other.picked_;
  return *this;
}

void PathScope::set_app_data(std::optional<std::filesystem::path> folder) {
  std::lock_guard lock(mutex_);
  if (folder) app_data_ = folder->lexically_normal().string();
  else app_data_.reset();
  while (app_data_ && app_data_->size() > 1 && app_data_->back() == '/') app_data_->pop_back();
}

// Does not lock, since check calls it with mutex_ already held.
std::vector<std::string> PathScope::expanded(const std::vector<std::string>& patterns) const {
  std::vector<std::string> out;
  for (const auto& pattern : patterns) {
    if (pattern.rfind("$APPDATA", 0) == 0) {
      // Without a data folder such a pattern is dropped, in either list, rather than matched as
      // literal text.
      if (!app_data_) continue;
      // 8 is the length of "$APPDATA": with the folder "/d", "$APPDATA/x" becomes "/d/x".
      out.push_back(*app_data_ + pattern.substr(8));
    } else {
      out.push_back(pattern);
    }
  }
  return out;
}

Result<void> PathScope::check(const std::filesystem::path& path) const {
  auto forbidden = [&] { return fail("forbidden path: " + path.string()); };
  if (!path.is_absolute()) return forbidden();
  // Resolves "." and ".." in the text before matching, so patterns see the path they lead to. The
  // disk is not consulted.
  std::string normal = path.lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  std::lock_guard lock(mutex_);
  // Deny goes first and returns at once, so neither an allow pattern nor a picked path can
  // override it.
  for (const auto& pattern : expanded(deny_)) {
    if (glob_match(pattern, normal, true)) return forbidden();
  }
  for (const auto& pattern : expanded(allow_)) {
    if (glob_match(pattern, normal, true)) return {};
  }
  for (const auto& [picked, recursive] : picked_) {
    if (normal == picked) return {};
    // The character after the prefix must be a slash: a picked "/a/b" covers "/a/b/c" but not
    // "/a/bc". The root already ends in its slash and is exempt.
    if (recursive && normal.size() > picked.size() && normal.compare(0, picked.size(), picked) == 0 &&
        (picked == "/" || normal[picked.size()] == '/')) {
      return {};
    }
  }
  return forbidden();
}

void PathScope::allow_picked(const std::filesystem::path& path, bool recursive) {
  std::string normal = path.lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  std::lock_guard lock(mutex_);
  // Kept literally: a picked name may hold glob characters.
  picked_.push_back({normal, recursive});
}

Result<void> UrlScope::check(std::string_view url) const {
  for (const auto& pattern : deny_) {
    if (glob_match(pattern, url, false)) return fail("Not allowed to open url " + std::string(url));
  }
  for (const auto& pattern : allow_) {
    if (glob_match(pattern, url, false)) return {};
  }
  return fail("Not allowed to open url " + std::string(url));
}

namespace {
std::vector<std::string> text_list(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}
}  // namespace

Result<Capability> Capability::parse(std::string_view resolved_json) {
  // Parsing without exceptions gives a discarded value on bad text, which then fails the object
  // test.
  Json doc = Json::parse(resolved_json, nullptr, false);
  if (!doc.is_object() || !doc.contains("grants") || !doc["grants"].is_array()) {
    return fail("capability: not a resolved capability document");
  }
  Capability cap;
  for (const auto& g : doc["grants"]) {
    if (!g.is_object() || !g.contains("operation") || !g["operation"].is_string()) {
      return fail("capability: grant without an operation");
    }
    // A grant without a window list matches no window, and one that does not mention local is
    // limited to local pages.
    cap.grants_.push_back(Grant{g["operation"].get<std::string>(), text_list(g.value("windows", Json())),
                                g.value("local", true)});
  }
  const Json scopes = doc.value("scopes", Json::object());
  if (scopes.contains("fs")) {
    cap.fs_scope_ = PathScope(text_list(scopes["fs"].value("allow", Json())), text_list(scopes["fs"].value("deny", Json())));
  }
  if (scopes.contains("opener")) {
    cap.opener_scope_ =
        UrlScope(text_list(scopes["opener"].value("allow", Json())), text_list(scopes["opener"].value("deny", Json())));
  }
  return cap;
}

Result<void> Capability::check(std::string_view operation, std::string_view window_label, bool local_origin) const {
  for (const auto& grant : grants_) {
    if (grant.operation != operation) continue;
    if (grant.local_only && !local_origin) continue;
    // Labels are compared exactly, without globs. A grant that does not fit is skipped, since a
    // later one for the same operation may.
    if (std::find(grant.windows.begin(), grant.windows.end(), window_label) != grant.windows.end()) return {};
  }
  return fail("Command " + std::string(operation) + " not allowed by ACL");
}

}  // namespace pelnara::shell
