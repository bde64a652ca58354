#include "lib/templates.hpp"

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>

#include "lib/directory.hpp"
#include "lib/project_state.hpp"
#include "lib/thumbnails.hpp"
#include "pelnara/base/base64.hpp"
#include "pelnara/base/file_io.hpp"
#include "pelnara/base/text.hpp"

namespace pelnara::lib {

namespace {

using nlohmann::json;

constexpr const char* kFavoritesFile = ".favTemp.dat";
// Deeper values are refused: answering them (a recursive dump) could exhaust
// the stack, and a list of paths nests one level.
constexpr int kMaxNesting = 127;

// The outermost value starts at depth 0, so 127 nested levels pass and the start of the 128th sets
// the flag.
Result<json> parse_json(const std::string& text) {
  bool too_deep = false;
  json::parser_callback_t limit = [&](int depth, json::parse_event_t event, json&) {
    using E = json::parse_event_t;
    if ((event == E::object_start || event == E::array_start) && depth >= kMaxNesting) too_deep = true;
    return !too_deep;
  };
  try {
    json value = json::parse(text, limit);
    // Refusing an event makes the parser discard values, not throw, so the flag has to be checked
    // after a normal return too.
    if (too_deep) return fail("JSON nested more than " + std::to_string(kMaxNesting) + " levels deep");
    return value;
  } catch (const json::exception& e) {
    // Broken text after the limit was passed is still reported as too deep.
    if (too_deep) return fail("JSON nested more than " + std::to_string(kMaxNesting) + " levels deep");
    return fail(e.what());
  }
}

}  // namespace

Result<json> get_templates(const std::string& base_path) {
  struct stat st {};
  // Any stat failure counts as nothing there; a path that exists but cannot be listed is an error
  // below.
  if (::stat(base_path.c_str(), &st) != 0) return json::array();
  auto names = list_folder(base_path);
  if (!names) return fail(base::os_error_text(names.error()));
  auto out = json::array();
  for (const auto& name : *names) {
    if (!is_listed_image_name(name)) continue;
    const std::string path = child_path(base_path, name);
    struct stat entry {};
    // stat follows links, so a link to a regular file is listed while a folder named "a.png" is
    // not. JSON text must be UTF-8, hence the lossy conversion of the path.
    if (::stat(path.c_str(), &entry) == 0 && S_ISREG(entry.st_mode)) out.push_back(base::utf8_lossy(path));
  }
  return out;
}

Result<json> load_favorite_template(const std::string& folder_path) {
  const std::string path = child_path(folder_path, kFavoritesFile);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return json::array();
  auto content = base::read_file(path);
  if (!content) return fail(content.error());
  if (!base::utf8_validate(*content)) return fail("stream did not contain valid UTF-8");
  auto bytes = base::base64_decode(base::trim_ascii(*content));
  if (!bytes) return fail("Decode error: " + bytes.error());
  std::string text(bytes->begin(), bytes->end());
  if (auto valid = base::utf8_validate(text); !valid) return fail(valid.error());
  return parse_json(text);
}

Result<json> save_favorite_template(const std::string& folder_path, const json& favorites) {
  const std::string encoded = base::base64_encode(base::to_compact_json(favorites));
  auto written = base::replace_user_file(child_path(folder_path, kFavoritesFile), encoded);
  if (!written) return fail("Failed to save favorites: " + written.error());
  return json{{"success", true}};
}

Result<json> mark_templates_used(const std::string& folder_path, const std::vector<std::string>& paths) {
  // Existing order is kept and new paths go at the end, once each: a record of [a] given [b, b, a]
  // becomes [a, b].
  auto written = update_project_config(folder_path, WhenAbsent::start_from_default, [&](ProjectConfig& config) {
    for (const auto& path : paths) {
      if (std::find(config.used_templates.begin(), config.used_templates.end(), path) == config.used_templates.end())
        config.used_templates.push_back(path);
    }
  });
  if (!written) return fail(written.error());
  return true;
}

Result<json> mark_templates_unused(const std::string& folder_path, const std::vector<std::string>& paths) {
  auto written = update_project_config(folder_path, WhenAbsent::leave_alone, [&](ProjectConfig& config) {
    // Removes every entry equal to one of the paths, compared as exact text. Paths that are not in
    // the record are ignored.
    std::erase_if(config.used_templates,
                  [&](const std::string& used) { return std::find(paths.begin(), paths.end(), used) != paths.end(); });
  });
  // Only a failure counts: without a state file the update yields false, and the answer is still
  // true.
  if (!written) return fail(written.error());
  return true;
}

}  // namespace pelnara::lib
