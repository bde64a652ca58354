// The Zudod Odezir project commands: the cloud keeps the master copy of a
// project, the Engine its local row, and the Engine's upload job its photos.
// Create, update and delete ask the cloud first and reach the Engine only
// when the cloud agreed; list, start and status talk to the Engine alone.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pelnara/base/result.hpp"
#include "pelnara/shell/app.hpp"

namespace pelnara::common {

inline constexpr const char* kBucketPath = "create-bucket/";
inline constexpr const char* kDeletePath = "deleteproject";
inline constexpr const char* kCreateRefused = "Failed to create project on server";
inline constexpr const char* kUpdateRefused = "Failed to update project on server";

// Opens a web address in the system browser (the opener plug-in, within the
// capability's opener scope).
using BrowserOpener = std::function<Result<void>(const std::string& address)>;
BrowserOpener system_browser(shell::App& app);

// The commands' bodies; each blocks for the cloud and the Engine, so they run
// on the pool for waits on other programs.
Result<nlohmann::json> db_get_projects(shell::App& app);
// Fails only before the cloud has accepted the project. After that it
// answers the Engine's reply (an Engine that cannot be reached as
// {"status": "error", "message"}), with `page_error`, the opener's text, when
// the project's page could not be opened.
Result<nlohmann::json> db_create_project(shell::App& app, const nlohmann::json& payload, const BrowserOpener& open);
Result<nlohmann::json> db_update_project(shell::App& app, const nlohmann::json& payload);
Result<nlohmann::json> db_delete_project(shell::App& app, const nlohmann::json& payload);
Result<nlohmann::json> start_cloud_sync(shell::App& app, const nlohmann::json& payload);
Result<nlohmann::json> get_sync_status(shell::App& app, const std::string& project_id);

}  // namespace pelnara::common
