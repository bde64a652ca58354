#include "server_data_sync/server_sync.hpp"

#include <filesystem>

#include "app/state.hpp"
#include "pelnara/base/app_data.hpp"
#include "pelnara/base/console.hpp"
#include "pelnara/base/sqlite.hpp"
#include "pelnara/base/text.hpp"
#include "pelnara_server/cloud_client.hpp"
#include "pelnara_server/session_adapter.hpp"

namespace pelnara::server_data_sync {

namespace sql = base::sqlite;
using nlohmann::json;

namespace {

constexpr std::chrono::milliseconds kBusyWait{5000};

constexpr const char* kUpdateChoice =
    "UPDATE file_uploads_v4 SET selected = ?1, is_favorite = ?2, comment = ?3, is_synced = 1 "
    "WHERE project_id = ?4 AND full_path = ?5";
constexpr const char* kInsertChoice =
    "INSERT INTO file_uploads_v4 (project_id, full_path, selected, is_favorite, comment, "
    "is_synced, file_name, folder_path, file_size, s3_path) "
    "VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6, ?7, ?8, ?9)";
constexpr const char* kStoreProject =
    "INSERT OR REPLACE INTO projects (id, name, date, type, \"limit\", payment_status, status) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr const char* kReadTimestamp = "SELECT last_sync_timestamp FROM sync_metadata WHERE id = 1";
constexpr const char* kStoreTimestamp = "UPDATE sync_metadata SET last_sync_timestamp = ?1 WHERE id = 1";

// Gives a reference into the object, or to one shared null, so calls can be chained without
// checks. The reference lives only as long as the object passed in, so don't pass a temporary.
const json& member(const json& object, const char* name) {
  static const json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(name);
  return it == object.end() ? kNull : *it;
}

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// nlohmann treats 3.0 as a float, so it gives 0, as do true and the text "3".
std::int64_t integer_of(const json& value) { return value.is_number_integer() ? value.get<std::int64_t>() : 0; }

Result<sql::Connection> open_database(const std::string& db_path) { return sql::Connection::open(db_path, kBusyWait); }

// One record's row: updated in place, else added; a failure counts 0.
std::int64_t apply_record(sql::Connection& connection, const json& record) {
  const std::string project_id = id_text(member(record, "id"));
  const std::string path = platform_path(text_of(member(record, "fp")));
  const std::int64_t selected = integer_of(member(record, "s"));
  const std::int64_t favorite = integer_of(member(record, "f"));
  const std::string comment = text_of(member(record, "c"));
  auto updated = sql::run(connection, kUpdateChoice, {selected, favorite, comment, project_id, path});
  if (updated && *updated > 0) return *updated;
  const std::string name = text_of(member(record, "n"));
  auto inserted = sql::run(connection, kInsertChoice,
                           {project_id, path, selected, favorite, comment, name, text_of(member(record, "lp")),
                            integer_of(member(record, "size")), text_of(member(record, "sp")) + "/" + name});
  return inserted ? *inserted : 0;
}

// The project list of a "get-all-projects/" reply, or nothing.
const json* project_list(const json& reply) {
  // Two shapes are accepted: an object with a "projects" array, or a bare array, for which
  // member() gives null. The pointer leads into the reply, which must outlive it.
  const json& listed = member(reply, "projects");
  if (listed.is_array()) return &listed;
  if (reply.is_array()) return &reply;
  return nullptr;
}

}  // namespace

std::vector<std::string_view> shared_table_statements() {
  return {kUpdateChoice, kInsertChoice, kStoreProject, kReadTimestamp, kStoreTimestamp};
}

std::string id_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Must come before the signed test, because is_number_integer() is also true for unsigned
  // values, and one above the signed 64-bit range would come out negative.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  return {};
}

std::int32_t payment_status(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return static_cast<std::int32_t>(value.get<std::int64_t>());
  if (value.is_string()) {
    std::string text(base::trim_ascii(value.get_ref<const std::string&>()));
    for (char& c : text)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text == "true" || text == "1" ? 1 : 0;
  }
  return 0;
}

std::string platform_path(const std::string& cloud_path) {
  // On Windows each "/" becomes a backslash; on POSIX systems the text stays as it is.
  return std::filesystem::path(cloud_path).make_preferred().string();
}

Result<void> store_server_projects(const std::string& db_path, const json& projects, const ConsoleLine& out) {
  auto connection = open_database(db_path);
  if (!connection) return fail(connection.error());
  return sql::in_immediate_transaction(*connection, [&]() -> Result<void> {
    for (const auto& project : projects) {
      const json& paid = member(project, "payment_status");
      out("\xE2\x9A\xA0\xEF\xB8\x8F payment status from server: " + base::to_compact_json(paid));
      auto stored = sql::run(*connection, kStoreProject,
                             {id_text(member(project, "id")), text_of(member(project, "name")),
                              text_of(member(project, "date")), text_of(member(project, "type")),
                              id_text(member(project, "limit")), std::int64_t{payment_status(paid)}, "Active"});
      if (!stored) return fail(stored.error());
    }
    return {};
  });
}

std::string read_last_sync_timestamp(const std::string& db_path) {
  auto connection = open_database(db_path);
  if (!connection) return kNeverSynced;
  auto stmt = connection->prepare(kReadTimestamp);
  if (!stmt) return kNeverSynced;
  auto row = stmt->step();
  if (!row || !*row) return kNeverSynced;
  const auto value = stmt->column(0);
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return kNeverSynced;
}

Result<std::int64_t> apply_server_updates(const std::string& db_path, const json& records,
                                          const std::string& new_timestamp) {
  auto connection = open_database(db_path);
  if (!connection) return fail(connection.error());
  return sql::in_immediate_transaction(*connection, [&]() -> Result<std::int64_t> {
    std::int64_t count = 0;
    for (const auto& record : records) count += apply_record(*connection, record);
    auto stamped = sql::run(*connection, kStoreTimestamp, {new_timestamp});
    if (!stamped) return fail(stamped.error());
    return count;
  });
}

SyncConsole default_console() { return {base::console::out_printable, base::console::err_printable}; }

Result<json> manual_server_sync(shell::App& app, const SyncConsole& console) {
  console.out("\xF0\x9F\x94\x84 Manual Sync Started by User...");
  const auto folder = app.app_data_dir();
  if (!folder) return fail("The application-data folder is unknown");
  // The path's bytes as they are: a folder name need not be UTF-8.
  const std::string db_path = (*folder / base::kDatabaseFileName).string();
  const cloud::AppStateSession session(app.state<app::AppState>());

  console.out("\xF0\x9F\x93\x81 Step 1: Syncing projects first...");
  auto listed = cloud::cloud_request(session, json{{"_use_body", true}}, kProjectsPath, "POST");
  // A failure here does not stop step 2. A reply without a project list passes with no message at
  // all.
  if (!listed) {
    console.err("\xE2\x9A\xA0\xEF\xB8\x8F Failed to fetch projects from server: " + listed.error());
  } else if (const json* projects = project_list(*listed)) {
    if (auto stored = store_server_projects(db_path, *projects, console.out))
      console.out("\xE2\x9C\x85 Projects synchronized locally.");
    else console.err("\xE2\x9A\xA0\xEF\xB8\x8F Project sync DB error: " + stored.error());
  }

  console.out("\xF0\x9F\x93\xA5 Step 2: Syncing file selections and updates...");
  std::int64_t total = 0;
  for (;;) {
    // Read back from the database in each round and not carried in a variable, so the request
    // starts from what was really committed.
    const std::string sent = read_last_sync_timestamp(db_path);
    auto page =
        cloud::cloud_request(session, json{{"_use_body", true}, {"last_sync_timestamp", sent}}, kUpdatesPath, "POST");
    if (!page) return fail("Server connection failed: " + page.error());
    const json& records = member(*page, "records");
    // A missing, malformed or empty list ends the loop as a success, and the stored timestamp
    // stays as it was.
    if (!records.is_array() || records.empty()) break;
    const json& stamp = member(*page, "new_timestamp");
    const std::string next = stamp.is_string() ? stamp.get<std::string>() : sent;
    const json& more = member(*page, "has_more");
    // Only a JSON true asks for another page; 1 or "true" counts as no.
    const bool has_more = more.is_boolean() && more.get<bool>();
    auto applied = apply_server_updates(db_path, records, next);
    if (!applied) return fail("Database Chunk Error: " + applied.error());
    total += *applied;
    // Tested before the timestamps, because a last page may leave the timestamp unchanged. An
    // unchanged one is an error only when more pages are announced, and by then this page is
    // already committed.
    if (!has_more) break;
    // Asking again with the same timestamp would bring the same page back,
    // for ever.
    if (next == sent) return fail(kRepeatedPage + next + ")");
  }
  console.out("\xE2\x9C\x85 Manual Sync Complete. Total Updated: " + std::to_string(total));
  return json{{"success", true}, {"updated_count", total}};
}

}  // namespace pelnara::server_data_sync
