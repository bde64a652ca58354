// Copying the photos that clients selected online back into the local
// project folder, into a "Selected" folder beside each photo.
#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pelnara/base/result.hpp"

namespace pelnara::extract_selected_images {

// Delivers an event to the pages (event name, payload); its outcome is not
// the copy's concern.
using EventSink = std::function<void(const std::string& event, const nlohmann::json& payload)>;

inline constexpr const char* kProgressEvent = "extraction-progress";

// Backslashes become slashes, leading and trailing slashes go, then full
// Unicode lower-casing.
std::string normalize_path_key(std::string_view path);

// Path key of each file's path relative to the project folder -> its full
// path; of two files with one key the later in the walk wins.
using LocalFileIndex = std::map<std::string, std::string>;
LocalFileIndex build_local_file_index(const std::string& project_folder);

// The local file for a selected row's storage path: the path without its
// first segment, matched with or without the project folder's own name
// (`project_folder_name`, ASCII letters compared regardless of case).
std::optional<std::string> match_selected_photo(const LocalFileIndex& index, std::string_view project_folder_name,
                                                std::string_view s3_path);

// Every statement the copy runs on the shared tables.
std::vector<std::string_view> shared_table_statements();

// Answers null, or the I/O, folder or database error text that stopped it.
// Emits one progress event {current, total, file} before each selected row.
Result<nlohmann::json> copy_selected_images(const std::string& project_root, const std::filesystem::path& database_file,
                                            const EventSink& emit);

// The same on the shared database in the application-data folder.
Result<nlohmann::json> copy_selected_images(const std::string& project_root, const EventSink& emit);

}  // namespace pelnara::extract_selected_images
