#include "lib/workspace_commands.hpp"

#include <algorithm>

#include "lib/project_state.hpp"
#include "pelnara/base/result.hpp"

namespace pelnara::lib {

using nlohmann::json;

Result<json> get_used_images(const std::string& folder_path) {
  auto config = read_project_config(folder_path);
  return config ? json(config->used_images) : json::array();
}

Result<json> get_used_templates(const std::string& folder_path) {
  auto config = read_project_config(folder_path);
  return config ? json(config->used_templates) : json::array();
}

Result<json> mark_images_used(const std::string& folder_path, const std::vector<std::string>& image_paths) {
  auto written = update_project_config(folder_path, WhenAbsent::start_from_default, [&](ProjectConfig& config) {
    for (const auto& path : image_paths) {
      if (std::find(config.used_images.begin(), config.used_images.end(), path) == config.used_images.end())
        config.used_images.push_back(path);
    }
  });
  return json(written.has_value());
}

Result<json> remove_images_used(const std::string& folder_path, const std::vector<std::string>& image_paths) {
  auto written = update_project_config(folder_path, WhenAbsent::leave_alone, [&](ProjectConfig& config) {
    std::erase_if(config.used_images, [&](const std::string& used) {
      return std::find(image_paths.begin(), image_paths.end(), used) != image_paths.end();
    });
  });
  return json(written.has_value());
}

Result<json> save_ai_designer_state(const std::string& folder_path, const json& data) {
  auto written = update_project_config(folder_path, WhenAbsent::start_from_default,
                                       [&](ProjectConfig& config) { config.ai_designer = data; });
  return json(written.has_value());
}

Result<json> get_ai_designer_state(const std::string& folder_path) {
  auto config = read_project_config(folder_path);
  if (!config || config->ai_designer.is_null()) return json::array();
  return config->ai_designer;
}

}  // namespace pelnara::lib
