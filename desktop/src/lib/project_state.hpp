// The per-folder workspace record kept in .thumbs/project_state.bin.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pelnara/base/result.hpp"

namespace pelnara::lib {

struct ProjectConfig {
  std::vector<std::string> used_images;
  std::vector<std::string> used_templates;
  nlohmann::json ai_designer = nlohmann::json::array();
  nlohmann::json settings;  // null when a valid file lacks it

  bool operator==(const ProjectConfig&) const = default;
};

// The record used when there is no file or it cannot be decoded: empty
// lists and `settings` an empty object.
ProjectConfig default_project_config();

// The folder, ".thumbs", "project_state.bin", joined by the child-path rule.
// Creates the .thumbs folder (and any missing folder above it); a failure to
// do so is ignored and shows at the later read or write.
std::string project_state_path(std::string_view folder_path);

// Reversed text, strict Base64, UTF-8, then the JSON object. Never fails:
// anything invalid (a duplicate member included) gives the default record.
ProjectConfig parse_project_config(std::string_view text);

// Compact JSON in the order usedImages, usedTemplates, aiDesigner, settings
// (objects nested in the last two with their keys in ascending order), then
// standard padded Base64, reversed.
std::string encode_project_config(const ProjectConfig& config);

// The folder's record; nullopt when it has no state file. A file that cannot
// be read or decoded reads as the default record.
std::optional<ProjectConfig> read_project_config(std::string_view folder_path);

enum class WhenAbsent { start_from_default, leave_alone };

// One read-modify-write of the folder's state file, serialised with every
// other update of the same folder (however its path is spelled). Answers
// whether the file was written: false only for `leave_alone` when there is
// no file. Fails with the I/O error text when the write fails; a state file
// that cannot be written keeps its content. A non-empty file that cannot be
// decoded is first kept as project_state.bin.bad; one that cannot be read at
// all is not replaced.
Result<bool> update_project_config(std::string_view folder_path, WhenAbsent when_absent,
                                   const std::function<void(ProjectConfig&)>& change);

}  // namespace pelnara::lib
