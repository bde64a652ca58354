// The six commands on a photo folder's workspace record: used photos, used
// templates and the AI designer's queue. Writers answer true or false.
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pelnara/base/result.hpp"

namespace pelnara::lib {

Result<nlohmann::json> get_used_images(const std::string& folder_path);
Result<nlohmann::json> get_used_templates(const std::string& folder_path);
Result<nlohmann::json> mark_images_used(const std::string& folder_path, const std::vector<std::string>& image_paths);
Result<nlohmann::json> remove_images_used(const std::string& folder_path, const std::vector<std::string>& image_paths);
Result<nlohmann::json> save_ai_designer_state(const std::string& folder_path, const nlohmann::json& data);
Result<nlohmann::json> get_ai_designer_state(const std::string& folder_path);

}  // namespace pelnara::lib
