/*
 * Keeps each project's workspace record in .thumbs/project_state.bin as compact JSON,
 * Base64-encoded and then reversed. Reading takes no lock and falls back to the default record
 * when the file is damaged. Updating holds a per-folder mutex across the whole read, change and
 * write, so that two threads cannot overwrite each other's changes. An update that meets an
 * undecodable file first stores its content beside it under ".bad", then writes a record built
 * from the defaults.
 */
#include "lib/project_state.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sys/stat.h>

#include "lib/directory.hpp"
#include "pelnara/base/base64.hpp"
#include "pelnara/base/file_io.hpp"
#include "pelnara/base/result.hpp"
#include "pelnara/base/text.hpp"

namespace pelnara::lib {

namespace {

using nlohmann::json;

// Deeper records are refused: writing them back (recursive dump) could
// exhaust the stack, and no workspace record nests anywhere near this.
constexpr int kMaxNesting = 127;

bool is_text_list(const json& value) {
  return value.is_array() && std::all_of(value.begin(), value.end(), [](const json& v) { return v.is_string(); });
}

std::optional<ProjectConfig> decode_project_config(std::string_view text) {
  // Undoes the reversal made by encode_project_config: the text "{}" is "e30=" in Base64 and would
  // be stored as "=03e".
  std::string reversed(text.rbegin(), text.rend());
  auto bytes = base::base64_decode(reversed);
  if (!bytes) return std::nullopt;
  std::string json_text(bytes->begin(), bytes->end());
  if (!base::utf8_validate(json_text)) return std::nullopt;

  // nlohmann keeps the last of two equal keys silently; a duplicate member of
  // the record makes the file invalid.
  std::set<std::string> seen;
  bool invalid = false;
  // Depth 1 is a key of the outermost object, so duplicates deeper down are not refused. The
  // outermost container starts at depth 0, so 127 nested containers pass and the 128th, at depth
  // 127, does not.
  json::parser_callback_t on_event = [&](int depth, json::parse_event_t event, json& parsed) {
    using E = json::parse_event_t;
    if (event == E::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second) invalid = true;
    // At a start event `depth` counts the containers around the new one.
    if ((event == E::object_start || event == E::array_start) && depth >= kMaxNesting) invalid = true;
    // Returning false only discards the element at hand, so the flag is tested again after parsing
    // to refuse the whole record.
    return !invalid;
  };
  json value = json::parse(json_text, on_event, /*allow_exceptions=*/false);
  if (value.is_discarded() || invalid || !value.is_object()) return std::nullopt;

  // A missing key leaves that member as ProjectConfig constructs it, while a list holding anything
  // but strings refuses the whole record. The other two members accept any JSON value.
  ProjectConfig config;
  if (auto it = value.find("usedImages"); it != value.end()) {
    if (!is_text_list(*it)) return std::nullopt;
    config.used_images = it->get<std::vector<std::string>>();
  }
  if (auto it = value.find("usedTemplates"); it != value.end()) {
    if (!is_text_list(*it)) return std::nullopt;
    config.used_templates = it->get<std::vector<std::string>>();
  }
  if (auto it = value.find("aiDesigner"); it != value.end()) config.ai_designer = std::move(*it);
  if (auto it = value.find("settings"); it != value.end()) config.settings = std::move(*it);
  return config;
}

// One mutex per state file, found by the canonical path of its .thumbs
// folder, so "a", "a/" and a link to "a" share it. Entries go once unused.
std::shared_ptr<std::mutex> folder_mutex(const std::string& state_path) {
  std::error_code ec;
  auto thumbs = std::filesystem::absolute(std::filesystem::path(state_path).parent_path(), ec);
  auto canonical = std::filesystem::weakly_canonical(thumbs, ec);
  const std::string key = ec ? thumbs.lexically_normal().string() : canonical.string();

  // Both objects are never destroyed, so threads still running during program exit can use them.
  static auto* guard = new std::mutex;
  static auto* registry = new std::map<std::string, std::weak_ptr<std::mutex>>;
  std::lock_guard hold(*guard);
  // The map holds weak pointers, so a mutex lives only as long as some caller keeps the returned
  // pointer. The sweep and the lookup share one guard, so two callers cannot create different
  // mutexes for one key.
  for (auto it = registry->begin(); it != registry->end();) it = it->second.expired() ? registry->erase(it) : ++it;
  auto& slot = (*registry)[key];
  auto mutex = slot.lock();
  if (!mutex) {
    mutex = std::make_shared<std::mutex>();
    slot = mutex;
  }
  return mutex;
}

}  // namespace

ProjectConfig default_project_config() {
  ProjectConfig config;
  config.settings = json::object();
  return config;
}

// Creates .thumbs as a side effect, even when the caller only reads. A failure here is ignored and
// shows up when the file itself is used.
std::string project_state_path(std::string_view folder_path) {
  std::string thumbs = child_path(folder_path, ".thumbs");
  std::error_code ignored;
  std::filesystem::create_directories(thumbs, ignored);
  return child_path(thumbs, "project_state.bin");
}

ProjectConfig parse_project_config(std::string_view text) {
  return decode_project_config(text).value_or(default_project_config());
}

// The members are joined by hand to fix their order, as nlohmann's default object would sort the
// keys. Bytes in the lists that are not UTF-8 become replacement characters instead of making dump
// throw.
std::string encode_project_config(const ProjectConfig& config) {
  auto list = [](const std::vector<std::string>& items) {
    return json(items).dump(-1, ' ', false, json::error_handler_t::replace);
  };
  std::string text = "{\"usedImages\":" + list(config.used_images) + ",\"usedTemplates\":" +
                     list(config.used_templates) + ",\"aiDesigner\":" + base::to_compact_json(config.ai_designer) +
                     ",\"settings\":" + base::to_compact_json(config.settings) + "}";
  std::string encoded = base::base64_encode(text);
  return std::string(encoded.rbegin(), encoded.rend());
}

// No value means that stat found no file; a file that is unreadable or damaged gives the default
// record instead.
std::optional<ProjectConfig> read_project_config(std::string_view folder_path) {
  const std::string path = project_state_path(folder_path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) return default_project_config();
  auto content = base::read_file(path);
  if (!content || !base::utf8_validate(*content)) return default_project_config();
  return parse_project_config(*content);
}

Result<bool> update_project_config(std::string_view folder_path, WhenAbsent when_absent,
                                   const std::function<void(ProjectConfig&)>& change) {
  const std::string path = project_state_path(folder_path);
  // The pointer is declared before the lock guard, so the mutex is unlocked before it can be
  // freed. It orders threads of this process only.
  auto mutex = folder_mutex(path);
  std::lock_guard hold(*mutex);

  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  // False tells the caller that nothing was written and `change` was not called.
  if (!exists && when_absent == WhenAbsent::leave_alone) return false;

  ProjectConfig config = default_project_config();
  std::optional<std::string> damaged;
  if (exists) {
    if (!S_ISREG(st.st_mode)) return fail(base::os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    // A file that cannot be read cannot be kept aside either: leave it be.
    auto content = base::read_file(path);
    if (!content) return fail(content.error());
    // An empty file counts as a default record, and no ".bad" copy is made of it.
    if (!content->empty()) {
      auto decoded = decode_project_config(*content);
      if (decoded)
        config = std::move(*decoded);
      else
        damaged = std::move(*content);
    }
  }
  // Runs with the mutex held, so `change` must not update the same folder again: std::mutex is not
  // recursive.
  change(config);

  if (auto writable = base::check_writable(path); !writable) return fail(writable.error());
  // The damaged content is saved before the original is replaced, and a failure to save it stops
  // the update with the original still in place.
  if (damaged) {
    if (auto kept = base::replace_user_file(path + ".bad", *damaged); !kept) return fail(kept.error());
  }
  if (auto written = base::replace_user_file(path, encode_project_config(config)); !written)
    return fail(written.error());
  return true;
}

}  // namespace pelnara::lib
