// The manual server sync: the cloud's project list replaces the local
// project rows, then the client's choices made since the last sync come in
// page by page, each page applied together with its new sync timestamp, so
// a sync that fails part-way resumes at the first page not yet applied.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pelnara/base/result.hpp"
#include "pelnara/shell/app.hpp"

namespace pelnara::server_data_sync {

inline constexpr const char* kProjectsPath = "get-all-projects/";
inline constexpr const char* kUpdatesPath = "fetch-server-updates/";
inline constexpr const char* kNeverSynced = "1970-01-01T00:00:00Z";
inline constexpr const char* kRepeatedPage =
    "Server Sync Error: the server repeated its page (it announced more pages but kept the timestamp ";

// A project id, a limit or a record's project id: the text as it is, an
// integer number in decimal (the cloud sends either), else "".
std::string id_text(const nlohmann::json& value);
// The paid state: true 1, false 0, an integer its value (32-bit), a text
// "true" or "1" (trimmed, any case) 1; anything else 0.
std::int32_t payment_status(const nlohmann::json& value);
// A path the cloud writes with "/" in this platform's separators.
std::string platform_path(const std::string& cloud_path);

// Every statement this module runs on the shared tables.
std::vector<std::string_view> shared_table_statements();

using ConsoleLine = std::function<void(const std::string&)>;

// Every listed project replaces its row (status "Active"), in one
// transaction; an error text rolls back the whole list.
Result<void> store_server_projects(const std::string& db_path, const nlohmann::json& projects, const ConsoleLine& out);
// The stored sync timestamp, or kNeverSynced when it cannot be read.
std::string read_last_sync_timestamp(const std::string& db_path);
// One page: each record updates its photo's row, or adds one when there is
// none; then the new timestamp. All in one transaction. The rows changed
// or added, or the error text of the open, the start, the timestamp or the
// commit (a single record's failure counts 0).
Result<std::int64_t> apply_server_updates(const std::string& db_path, const nlohmann::json& records,
                                          const std::string& new_timestamp);

struct SyncConsole {
  ConsoleLine out, err;
};
SyncConsole default_console();

// {"success": true, "updated_count": n}, or the failure text. Blocks for the
// cloud and the database.
Result<nlohmann::json> manual_server_sync(shell::App& app, const SyncConsole& console = default_console());

}  // namespace pelnara::server_data_sync
