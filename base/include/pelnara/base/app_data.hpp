// The application-data folder that both programs share.
#pragma once
#include <filesystem>
#include <optional>

namespace pelnara::base {

inline constexpr const char* kAppIdentifier = "com.pelnara.studio";
inline constexpr const char* kDatabaseFileName = "pelnara_studio.db";

// $APPDATA/com.pelnara.studio when APPDATA is set (and not empty), otherwise
// ${XDG_DATA_HOME:-$HOME/.local/share}/com.pelnara.studio. Nothing when none
// of these variables gives a folder. The folder is not created.
std::optional<std::filesystem::path> app_data_dir();

// The shared database file inside app_data_dir().
std::optional<std::filesystem::path> database_path();

}  // namespace pelnara::base
