// The local folder and image commands: listings, file size and image save.
#pragma once
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "pelnara/base/result.hpp"

namespace pelnara::lib {

// Names of the folders in `folder_path` (links followed), or with `recursive`
// their child paths depth first, each folder before its contents. Never
// fails: a missing or unreadable folder gives an empty list. A link back to
// one of its own ancestors is listed but not entered again.
Result<nlohmann::json> get_sub_folders(const std::string& folder_path, bool recursive);

// Child paths of the jpg, jpeg and png files directly in the folder.
Result<nlohmann::json> get_folder_images(const std::string& folder_path);

// The size as mebibytes with one decimal, then " MB".
Result<nlohmann::json> get_file_size(const std::string& file_path);
std::string size_text(std::uint64_t bytes);

// Decodes strict Base64 and replaces the file's content with it.
Result<nlohmann::json> save_final_image(const std::string& path, const std::string& base64_data);

}  // namespace pelnara::lib
