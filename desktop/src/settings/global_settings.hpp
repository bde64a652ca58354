// The user's settings document (paths, save options, album size, hotkeys),
// stored as one compact JSON text in the application-data folder and handed
// to the pages without looking inside it.
#pragma once
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

namespace pelnara::settings {

inline constexpr const char* kSettingsFileName = "pelnaraSettings";
inline constexpr const char* kRefreshEvent = "refresh-selectors";

// {"paths": {}, "hotkeys": {}}
nlohmann::json default_settings();

// The stored document, or the default one when there is no folder or file,
// or its content is not exactly one UTF-8 JSON document (a byte-order mark
// counts as not).
nlohmann::json read_settings(const std::optional<std::filesystem::path>& app_folder);

// Replaces the file atomically, creating the folder when missing. False when
// it could not be written.
bool write_settings(const std::optional<std::filesystem::path>& app_folder, const nlohmann::json& settings);

}  // namespace pelnara::settings
