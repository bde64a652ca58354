// The six commands on a photo folder's workspace record: used photos, used
// templates and the AI designer's queue. Writers answer true or false.
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace pelnara::lib {

tl::expected<nlohmann::json, std::string> get_used_images(const std::string& folder_path);
tl::expected<nlohmann::json, std::string> get_used_templates(const std::string& folder_path);
tl::expected<nlohmann::json, std::string> mark_images_used(const std::string& folder_path,
                                                           const std::vector<std::string>& image_paths);
tl::expected<nlohmann::json, std::string> remove_images_used(const std::string& folder_path,
                                                             const std::vector<std::string>& image_paths);
tl::expected<nlohmann::json, std::string> save_ai_designer_state(const std::string& folder_path,
                                                                 const nlohmann::json& data);
tl::expected<nlohmann::json, std::string> get_ai_designer_state(const std::string& folder_path);

}  // namespace pelnara::lib
