// The project photo upload job: walks a folder tree, skips the photos
// recorded as uploaded with the same path and size, asks the cloud for
// presigned URLs in batches of 150, prepares and uploads each new photo with
// five in flight, records it in file_uploads_v4 and keeps a progress record
// per project in memory (sync_progress) that the status endpoint reads.
#pragma once
#include <optional>
#include <string>

#include "json.hpp"

namespace pelnara::engine::upload {

struct SyncRequest {
  std::string project_id;
  std::string main_path;
  std::string party_name;
  std::string function_date;
  std::optional<std::string> token;  // the Authorization header as received
};

// Names a job derives from its request.
std::string folder_name(const std::string& main_path);
std::string cloud_root(const SyncRequest& request);

// Claims the project for one job: when none of its jobs runs, puts a fresh
// "syncing" record in place (replacing any earlier one) and answers true;
// while one runs, answers false and leaves its record as it is. Done before
// /start-sync answers so a first poll never reads the previous run's
// "completed". A true answer must be followed by upload_worker, which ends
// the claim.
bool begin_job(const std::string& project_id);

// A copy of the project's progress record, taken under its lock; none for a
// project that never had a job.
std::optional<Json> progress_of(const std::string& project_id);

// The job. Always ends with the record at "completed" and the project free
// for its next job: a fault that ends it early is written to the error
// output first.
void upload_worker(const SyncRequest& request);

}  // namespace pelnara::engine::upload
