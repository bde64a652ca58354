// The upload-sync worker: tells the cloud which uploaded photo became which
// stored object, 200 rows at a time, and marks the rows as reported.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/state.hpp"
#include "pelnara/base/result.hpp"
#include "pelnara_server/cloud_client.hpp"

namespace pelnara::cloud {

inline constexpr int kSyncBatchRows = 200;
inline constexpr std::chrono::seconds kSyncRetryPause{5};
inline constexpr const char* kSyncPath = "sync-uploaded-files/";

struct UnsyncedRows {
  std::vector<nlohmann::json> records;  // {local_id, project_id, full_path, ...}
  std::vector<std::int64_t> unmappable;  // row ids with a column of an unexpected type
};

using ConsoleLine = std::function<void(const std::string&)>;

// Every statement the worker runs on the shared tables.
std::vector<std::string_view> shared_table_statements();

// Up to 200 rows with is_synced 0, in row-id order, leaving out the row ids
// in `skip`. An unopenable database writes "DB Open Error: " to `err` and
// answers no rows, as does a missing table.
UnsyncedRows read_unsynced_rows(const std::string& db_path, const std::set<std::int64_t>& skip,
                                const ConsoleLine& out, const ConsoleLine& err);

// Sets is_synced 1 by row id for every record with an integer local_id, in
// one transaction. Answers the number of rows changed, or the failure of the
// open, the transaction's start or its commit.
Result<std::int64_t> mark_rows_synced(const std::string& db_path, const std::vector<nlohmann::json>& records,
                                      const ConsoleLine& out);

struct SyncWorkerOptions {
  std::function<void(std::chrono::milliseconds)> sleep;  // the retry pause
  ConsoleLine out, err;
  // Ends the loop when true (tests only; the program's worker never ends).
  std::function<bool()> stopped;
  CloudRequestOptions cloud;
};
SyncWorkerOptions default_sync_worker_options();

// Runs for the life of the process (or until options.stopped()).
void upload_sync_worker(std::shared_ptr<app::AppState> state, std::string db_path,
                        std::shared_ptr<app::Notifier> trigger, SyncWorkerOptions options);

}  // namespace pelnara::cloud
