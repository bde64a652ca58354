#include "pelnara_server/sync_worker.hpp"

#include <thread>

#include "pelnara/base/console.hpp"
#include "pelnara/base/result.hpp"
#include "pelnara/base/sqlite.hpp"
#include "pelnara_server/session_adapter.hpp"

namespace pelnara::cloud {

namespace {

namespace sql = base::sqlite;
using Json = nlohmann::json;

constexpr std::chrono::milliseconds kBusyWait{5000};

constexpr const char* kReadUnsynced =
    "SELECT rowid, project_id, full_path, file_name, folder_path, file_size, s3_path FROM file_uploads_v4 "
    "WHERE is_synced = 0 AND rowid NOT IN (SELECT value FROM json_each(?1)) ORDER BY rowid LIMIT ?2";
constexpr const char* kMarkSynced = "UPDATE file_uploads_v4 SET is_synced = 1 WHERE rowid = ?1";

// A text column as text or null; any other stored type makes the row unmappable.
bool text_or_null(const sql::Value& v, Json& out) {
  // The comma operator stores the value first and then returns true.
  if (std::holds_alternative<std::nullptr_t>(v)) return out = nullptr, true;
  if (const auto* s = std::get_if<std::string>(&v)) return out = *s, true;
  return false;
}

bool integer_or_null(const sql::Value& v, Json& out) {
  if (std::holds_alternative<std::nullptr_t>(v)) return out = nullptr, true;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return out = *i, true;
  return false;
}

}  // namespace

std::vector<std::string_view> shared_table_statements() { return {kReadUnsynced, kMarkSynced}; }

UnsyncedRows read_unsynced_rows(const std::string& db_path, const std::set<std::int64_t>& skip,
                                const ConsoleLine& /*out*/, const ConsoleLine& err) {
  UnsyncedRows rows;
  auto connection = sql::Connection::open(db_path, kBusyWait);
  if (!connection) {
    err("DB Open Error: " + connection.error());
    return rows;
  }
  auto stmt = connection->prepare(kReadUnsynced);
  if (!stmt) return rows;
  const Json skipped(std::vector<std::int64_t>(skip.begin(), skip.end()));
  if (!stmt->bind(1, skipped.dump()) || !stmt->bind(2, std::int64_t{kSyncBatchRows})) return rows;
  for (;;) {
    auto step = stmt->step();
    if (!step || !*step) break;
    const auto id = stmt->column(0);
    if (!std::holds_alternative<std::int64_t>(id)) continue;
    Json record{{"local_id", std::get<std::int64_t>(id)}};
    static const char* const kTextColumns[] = {"project_id", "full_path", "file_name", "folder_path"};
    bool mapped = true;
    for (int c = 0; c < 4 && mapped; ++c) mapped = text_or_null(stmt->column(c + 1), record[kTextColumns[c]]);
    mapped = mapped && integer_or_null(stmt->column(5), record["file_size"]);
    mapped = mapped && text_or_null(stmt->column(6), record["s3_path"]);
    if (mapped) rows.records.push_back(std::move(record));
    else rows.unmappable.push_back(std::get<std::int64_t>(id));
  }
  return rows;
}

Result<std::int64_t> mark_rows_synced(const std::string& db_path, const std::vector<Json>& records,
                                      const ConsoleLine& out) {
  auto connection = sql::Connection::open(db_path, kBusyWait);
  if (!connection) return fail(connection.error());
  // A row that cannot be marked is skipped; it is sent again next time.
  auto total = sql::in_immediate_transaction(*connection, [&]() -> Result<std::int64_t> {
    std::int64_t changed = 0;
    for (const auto& record : records) {
      const auto& id = record.contains("local_id") ? record["local_id"] : Json();
      if (!id.is_number_integer()) continue;
      auto marked = sql::run(*connection, kMarkSynced, {id.get<std::int64_t>()});
      if (marked) changed += *marked;
    }
    return changed;
  });
  if (!total) return total;
  out("\xF0\x9F\x94\x84 Database rows updated: " + std::to_string(*total));
  return total;
}

SyncWorkerOptions default_sync_worker_options() {
  SyncWorkerOptions o;
  o.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  o.out = base::console::out_printable;
  o.err = base::console::err_printable;
  return o;
}

void upload_sync_worker(std::shared_ptr<app::AppState> state, std::string db_path,
                        std::shared_ptr<app::Notifier> trigger, SyncWorkerOptions options) {
  const auto stopped = [&] { return options.stopped && options.stopped(); };
  const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(kSyncRetryPause);
  // Rows that cannot be mapped are never sent, so they are left out of the
  // later windows instead of taking their places for ever.
  std::set<std::int64_t> skipped;
  AppStateSession session(state);

  options.out("\xF0\x9F\x9A\x80 Background sync worker initialized.");
  while (!stopped()) {
    UnsyncedRows rows;
    try {
      rows = read_unsynced_rows(db_path, skipped, options.out, options.err);
    } catch (const std::exception&) {
      // An exception counts as an empty read, so the worker goes on to wait for the trigger and
      // its thread does not end.
      rows = {};
    }
    skipped.insert(rows.unmappable.begin(), rows.unmappable.end());
    options.out("\xF0\x9F\x94\x8D DEBUG: DB se " + std::to_string(rows.records.size()) + " pending records mile.");

    if (rows.records.empty()) {
      // This cannot go round for ever on the same rows: each pass adds its ids to the skip set,
      // which the next query leaves out.
      if (!rows.unmappable.empty()) continue;  // the window held only skipped rows: look further
      options.out("\xE2\x9C\x85 All records synced. Worker going to sleep...");
      if (options.stopped) {
        // A stop must be noticed while idle, so the wait is cut into pieces of 50 ms; without a
        // stop function one unbroken wait is enough.
        while (!trigger->wait_for(std::chrono::milliseconds(50))) {
          if (stopped()) return;
        }
      } else {
        trigger->wait();
      }
      options.out("\xF0\x9F\x94\x94 Worker woke up for new uploads.");
      continue;
    }

    const Json body{{"_use_body", true}, {"files", rows.records}};
    auto reply = cloud_request(session, body, kSyncPath, "POST", options.cloud);
    if (!reply) {
      options.out("\xE2\x9D\x8C Sync failed. Retrying in 5 seconds...");
      options.sleep(pause);
      continue;
    }
    // Marking follows the cloud's acceptance, so an interruption between the two sends rows twice
    // rather than losing them.
    auto marked = mark_rows_synced(db_path, rows.records, options.out);
    if (!marked) {
      // Without a pause the same rows would be sent again at once, in a loop.
      options.out("\xE2\x9D\x8C Could not mark the synced rows. Retrying in 5 seconds...");
      options.sleep(pause);
      continue;
    }
    options.out("\xE2\x9C\x85 Successfully synced & updated " + std::to_string(rows.records.size()) + " records.");
  }
}

}  // namespace pelnara::cloud
