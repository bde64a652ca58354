// Template previews of a library folder, the folder's favourites file and
// the templates marked as used in a photo folder's workspace record.
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pelnara/base/result.hpp"

namespace pelnara::lib {

// Paths of the jpg, jpeg, png and webp files directly in the folder, in the
// listings' name order; an empty list when nothing is there.
Result<nlohmann::json> get_templates(const std::string& base_path);

// The value kept in the folder's .favTemp.dat (an empty list without one).
Result<nlohmann::json> load_favorite_template(const std::string& folder_path);
// Replaces .favTemp.dat with the Base64 of the value's compact JSON.
Result<nlohmann::json> save_favorite_template(const std::string& folder_path, const nlohmann::json& favorites);

// Add the paths to (or remove them from) the record's used templates; true.
Result<nlohmann::json> mark_templates_used(const std::string& folder_path, const std::vector<std::string>& paths);
Result<nlohmann::json> mark_templates_unused(const std::string& folder_path, const std::vector<std::string>& paths);

}  // namespace pelnara::lib
