#include "core/upload/upload_job.hpp"

#include <sys/stat.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "core/Helper.hpp"
#include "core/config.hpp"
#include "core/upload/cloud_transfer.hpp"
#include "core/upload/photo_preparation.hpp"
#include "pelnara/base/console.hpp"
#include "pelnara/base/sqlite.hpp"

namespace pelnara::engine::upload {

namespace console = base::console;
namespace fs = std::filesystem;
namespace sql = base::sqlite;

namespace {

// Upper bound on the photos of one presign request. A batch is finished before the next one asks
// for its URLs, so URLs are not requested long before they are used.
constexpr std::size_t kBatchSize = 150;
constexpr int kUploadThreads = 5;
constexpr std::chrono::seconds kPresignTimeout{30};
constexpr std::chrono::seconds kPutTimeout{100};

// --- progress table ---

std::mutex progress_lock;
std::map<std::string, Json>& progress_table() {
  static std::map<std::string, Json> table;
  return table;
}
// Projects whose job runs; guarded by progress_lock. A second job of one
// project would upload every new photo twice and reset the first one's
// record.
std::set<std::string>& running_jobs() {
  static std::set<std::string> running;
  return running;
}

// Every write looks the project's record up anew, so a job whose record was
// replaced by a later job writes into the current one.
template <class Change>
void update_progress(const std::string& project_id, Change change) {
  // The change runs with the lock held. It must stay short and must not call back into the
  // progress functions, since the mutex is not recursive.
  std::lock_guard lock(progress_lock);
  auto it = progress_table().find(project_id);
  if (it != progress_table().end()) change(it->second);
}

void out(const std::string& line) { console::out_line(line); }

// --- the walk ---

struct PhotoEntry {
  std::string full_path;
  std::string file_name;
  std::int64_t file_size = 0;
  std::string s3_dir;
  std::string display_path;
};

bool ends_with_separator(const std::string& path) {
  return !path.empty() && (path.back() == '/' || path.back() == '\\');
}

std::string join(const std::string& folder, const std::string& name) {
  return ends_with_separator(folder) ? folder + name : folder + "/" + name;
}

// Takes the name by value to lower-case its own copy, so "IMG.JPG" counts as a photo. The
// extension alone decides here; the content is examined when the photo is prepared.
bool is_photo_name(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  auto ends = [&](std::string_view suffix) {
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  return ends(".jpg") || ends(".jpeg") || ends(".png");
}

// The state of one job besides its record.
struct Job {
  const SyncRequest& request;
  std::string folder;
  std::string root;
  std::int64_t uploaded = 0;
  std::map<std::string, std::int64_t> per_folder{};
  std::set<std::string> already_uploaded{};
  std::vector<PhotoEntry> queue{};
  std::vector<std::pair<dev_t, ino_t>> walk_path{};  // the folders being walked, top first

  // Counts one photo skipped or uploaded and appends its entry.
  void count(const std::string& file_name, const std::string& display_path, const char* upload_type) {
    // Only the job's own thread gets here, from walk and run_pass, so these counters need no lock;
    // just the record does.
    ++uploaded;
    const std::int64_t in_folder = ++per_folder[display_path];
    update_progress(request.project_id, [&](Json& record) {
      record["total_uploaded"] = uploaded;
      record["recently_uploaded"].push_back({{"file_id", file_name},
                                             {"folder_path", display_path},
                                             {"folder_uploaded_count", in_folder},
                                             {"upload_type", upload_type}});
    });
  }
};

// Gives the same text that walk builds from a path and a size. A null becomes "None", which no
// size in digits can equal, so such a row does not cause a skip.
std::string key_text(const sql::Value& v) {
  if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (std::holds_alternative<std::nullptr_t>(v)) return "None";
  return sql::value_to_json<Json>(v).dump();
}

// Each key is path, "_" and size, for example "/a/b.jpg_2048". Any database error fails the whole
// read rather than returning part of the set.
Result<std::set<std::string>> read_already_uploaded(const std::string& project_id) {
  auto connection = db::open_initialized();
  if (!connection) return fail(connection.error());
  auto rows = connection->prepare(
      "SELECT full_path, file_size FROM file_uploads_v4 WHERE project_id = ? AND status = 'Uploaded'");
  if (!rows) return fail(rows.error());
  if (auto bound = rows->bind(1, sql::Value{project_id}); !bound) return fail(bound.error());
  std::set<std::string> keys;
  while (true) {
    auto more = rows->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    keys.insert(key_text(rows->column(0)) + "_" + key_text(rows->column(1)));
  }
  return keys;
}

// Top-down, depth first, in listing order; links to folders are not
// followed and a folder that cannot be listed is passed over. A folder that
// is already on the walk's path (a bind mount of its parent, a path the
// system reads shorter than it is) is not entered again: the walk would
// never end.
void walk(Job& job, const std::string& folder_path, const std::string& relative) {
  struct stat folder_stat {};
  if (::stat(folder_path.c_str(), &folder_stat) != 0) return;
  const std::pair<dev_t, ino_t> identity{folder_stat.st_dev, folder_stat.st_ino};
  if (std::find(job.walk_path.begin(), job.walk_path.end(), identity) != job.walk_path.end()) {
    out("Skipped " + console::printable(folder_path) + ": the folder is already being walked");
    return;
  }
  job.walk_path.push_back(identity);
  struct Leave {
    Job& job;
    ~Leave() { job.walk_path.pop_back(); }
  } leave{job};
  std::vector<std::string> photos;
  std::vector<std::string> folders;
  std::error_code ec;
  fs::directory_iterator it(folder_path, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    std::error_code kind_error;
    const bool is_folder = it->is_directory(kind_error);
    if (is_folder) {
      if (!it->is_symlink(kind_error)) folders.push_back(name);
    } else if (is_photo_name(name)) {
      photos.push_back(name);
    }
  }
  const bool top = relative.empty();
  const std::string display = top ? job.folder : relative;
  const std::string s3_dir = top ? job.root : job.root + "/" + relative;
  for (const auto& name : photos) {
    const std::string full_path = join(folder_path, name);
    std::error_code size_error;
    const auto size = fs::file_size(full_path, size_error);
    if (size_error) {
      // Gone or unreadable since the listing: passed over, the job goes on.
      out("Skipped " + console::printable(full_path) + ": " + size_error.message());
      continue;
    }
    const auto file_size = static_cast<std::int64_t>(size);
    if (job.already_uploaded.contains(full_path + "_" + std::to_string(file_size))) {
      job.count(name, display, "Skipped");
    } else {
      job.queue.push_back({full_path, name, file_size, s3_dir, display});
    }
  }
  for (const auto& name : folders) walk(job, join(folder_path, name), top ? name : relative + "/" + name);
}

// --- one photo ---

// One row per project and path; a re-upload keeps the client's selection,
// favourite and comment and takes a new row id (the upload-sync worker marks
// rows as reported by row id, so the new row must not pass as reported).
Result<void> update_local_db(const std::string& project_id, const PhotoEntry& photo, const std::string& s3_path) {
  // Each call opens its own connection, as several upload threads record photos at once.
  auto connection = db::open_initialized();
  if (!connection) return fail(connection.error());
  // The write lock is taken at the start, so two threads cannot both read the same highest row id
  // and then insert with it.
  return sql::in_immediate_transaction(*connection, [&]() -> Result<void> {
    auto old = connection->prepare(
        "SELECT selected, is_favorite, comment FROM file_uploads_v4 WHERE project_id = ? AND full_path = ?");
    if (!old) return fail(old.error());
    if (auto b = old->bind_all({project_id, photo.full_path}); !b) return fail(b.error());
    auto found = old->step();
    if (!found) return fail(found.error());
    // The values for a photo without an earlier row: not selected, not a favourite, empty comment.
    std::vector<sql::Value> kept{std::int64_t{0}, std::int64_t{0}, std::string()};
    if (*found) kept = {old->column(0), old->column(1), old->column(2)};

    // Must be read before the DELETE. If the old row holds the highest id, 7, the new one gets 8;
    // read afterwards, the maximum could be 6 and the new row would get 7 again.
    auto max_id = connection->prepare("SELECT coalesce(max(rowid), 0) + 1 FROM file_uploads_v4");
    if (!max_id) return fail(max_id.error());
    if (auto r = max_id->step(); !r) return fail(r.error());
    const sql::Value row_id = max_id->column(0);

    if (auto r = sql::run(*connection, "DELETE FROM file_uploads_v4 WHERE project_id = ? AND full_path = ?",
                          {project_id, photo.full_path});
        !r)
      return fail(r.error());
    auto inserted = sql::run(*connection,
                             "INSERT INTO file_uploads_v4 (rowid, project_id, full_path, file_name, folder_path, "
                             "file_size, s3_path, status, selected, is_favorite, comment) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?, 'Uploaded', ?, ?, ?)",
                             {row_id, project_id, photo.full_path, photo.file_name, photo.display_path, photo.file_size,
                              s3_path, kept[0], kept[1], kept[2]});
    if (!inserted) return fail(inserted.error());
    return {};
  });
}

// Runs on a pool thread. Returns the photo once its PUT was accepted, and nothing after a failure
// that has already been printed, so the caller need only queue it again.
std::optional<PhotoEntry> process_and_upload(const std::string& project_id, const PhotoEntry& photo,
                                             const Json& presign) {
  const std::string name = console::printable(photo.file_name);
  try {
    auto jpeg = prepare_photo(photo.full_path);
    if (!jpeg) throw std::runtime_error(jpeg.error());
    auto url = presign.is_object() ? presign.find("url") : Json::const_iterator{};
    if (!presign.is_object() || url == presign.end() || !url->is_string())
      throw std::runtime_error("the presigned element has no url");
    auto reply = put_jpeg(url->get<std::string>(), *jpeg, kPutTimeout);
    if (!reply) throw std::runtime_error(reply.error());
    if (reply->status != 200 && reply->status != 201) {
      out("Upload failed for " + name + ": " + std::to_string(reply->status));
      return std::nullopt;
    }
    // A failed record is printed but does not fail the photo, because its bytes have been stored.
    // Without an "Uploaded" row, a later job will send it again.
    if (auto recorded = update_local_db(project_id, photo, photo.s3_dir + "/" + photo.file_name); !recorded)
      out("DB Update Error: " + recorded.error());
    return photo;
  } catch (const std::exception& e) {
    out("Process & Upload Error for " + name + ": " + e.what());
    return std::nullopt;
  }
}

// --- batches ---

struct PassTexts {
  const char* upload_type;
  const char* thread_error;  // + file name + ": " + error text
  const char* batch_error;   // + error text
  bool report_given_up;      // "Retry permanently failed for: " + file name
};

constexpr PassTexts kFirstPass{"New", "Thread execution error for ", "Batch Upload Request Error: ", false};
constexpr PassTexts kRetryPass{"Retry-Success", "Retry thread error for ", "Retry Batch Request Error: ", true};

// The order of the files matters: the reply's elements are matched to the photos by position.
// "Path" is the folder alone, with the file name sent separately.
Json presign_body(const std::vector<PhotoEntry>& batch) {
  Json files = Json::array();
  for (const auto& photo : batch)
    files.push_back({{"file_name", photo.file_name}, {"Path", photo.s3_dir}, {"ContentType", "image/jpeg"}});
  return Json{{"files", std::move(files)}};
}

// Reports every problem by throwing, which makes run_pass count the whole batch as failed.
Json request_presigned_urls(const SyncRequest& request, const std::vector<PhotoEntry>& batch) {
  auto base = config::server_url();
  if (!base) throw std::runtime_error(base.error());
  auto reply = post_json(*base + "/v2/app/presigned-urls/", presign_body(batch).dump(), request.token, kPresignTimeout);
  if (!reply) throw std::runtime_error(reply.error());
  if (reply->status >= 400)
    throw std::runtime_error("the presign request was answered " + std::to_string(reply->status));
  // With exceptions turned off, bad text yields a discarded value, tested on the next line.
  Json urls = Json::parse(reply->body, nullptr, false);
  if (urls.is_discarded()) throw std::runtime_error("the presign reply is not JSON");
  if (!urls.is_array()) throw std::runtime_error("the presign reply is not a list");
  // The pool indexes the list by photo without a further check, so a short list is refused here.
  // Surplus elements are ignored.
  if (urls.size() < batch.size())
    throw std::runtime_error("the presign reply has " + std::to_string(urls.size()) + " URLs for " +
                             std::to_string(batch.size()) + " photos");
  return urls;
}

// Five upload threads take the batch's photos in hand-over order; the
// results are read in that order by the job's thread. The threads are joined
// before the batch ends.
class UploadPool {
 public:
  // Batch and URLs are kept by reference and must outlive the pool. The futures are all taken
  // before a thread starts, so result(i) is valid from the outset. A batch of 3 photos starts 3
  // threads, not 5.
  UploadPool(const std::string& project_id, const std::vector<PhotoEntry>& batch, const Json& urls)
      : project_id_(project_id), batch_(batch), urls_(urls), results_(batch.size()) {
    for (auto& promise : results_) futures_.push_back(promise.get_future());
    for (int i = 0; i < kUploadThreads && static_cast<std::size_t>(i) < batch.size(); ++i)
      threads_.emplace_back([this] { run(); });
  }
  ~UploadPool() {
    // Waits until the threads have worked through all remaining photos; leaving early does not
    // cancel them.
    for (auto& t : threads_) t.join();
  }
  UploadPool(const UploadPool&) = delete;
  UploadPool& operator=(const UploadPool&) = delete;

  // The value can be taken with get() only once per photo.
  std::future<std::optional<PhotoEntry>>& result(std::size_t i) { return futures_[i]; }

 private:
  void run() {
    // The atomic increment gives each index to a single thread, so no promise is set twice. A
    // thread ends when it draws an index past the batch.
    for (std::size_t i; (i = next_++) < batch_.size();) {
      try {
        results_[i].set_value(process_and_upload(project_id_, batch_[i], urls_[i]));
      } catch (...) {
        // Passes the exception on to get() in the job's thread. Left uncaught in a pool thread, it
        // would end the process.
        results_[i].set_exception(std::current_exception());
      }
    }
  }

  const std::string& project_id_;
  const std::vector<PhotoEntry>& batch_;
  const Json& urls_;
  std::vector<std::promise<std::optional<PhotoEntry>>> results_;
  std::vector<std::future<std::optional<PhotoEntry>>> futures_;
  std::atomic<std::size_t> next_{0};
  std::vector<std::thread> threads_;
};

// One pass over `photos`; answers the photos that failed.
std::vector<PhotoEntry> run_pass(Job& job, const std::vector<PhotoEntry>& photos, const PassTexts& texts) {
  std::vector<PhotoEntry> failed;
  for (std::size_t start = 0; start < photos.size(); start += kBatchSize) {
    // 320 photos make batches of 150, 150 and 20.
    const std::vector<PhotoEntry> batch(
        photos.begin() + static_cast<std::ptrdiff_t>(start),
        photos.begin() + static_cast<std::ptrdiff_t>(std::min(start + kBatchSize, photos.size())));
    std::vector<PhotoEntry> batch_failed;
    try {
      const Json urls = request_presigned_urls(job.request, batch);
      // Declared after the URLs and inside the try block, so it is destroyed first and its threads
      // have ended before the URLs go away.
      UploadPool pool(job.request.project_id, batch, urls);
      for (std::size_t i = 0; i < batch.size(); ++i) {
        try {
          // Waits for photo i even if later ones are done, so progress follows the order of the
          // queue and a slow photo holds back the count of those behind it.
          if (auto done = pool.result(i).get()) {
            job.count(done->file_name, done->display_path, texts.upload_type);
            continue;
          }
          if (texts.report_given_up) out("Retry permanently failed for: " + console::printable(batch[i].file_name));
        } catch (const std::exception& e) {
          out(texts.thread_error + console::printable(batch[i].file_name) + ": " + e.what());
        }
        // Reached both by an empty result and by an exception from the thread; a counted photo has
        // left through `continue`.
        batch_failed.push_back(batch[i]);
      }
    } catch (const std::exception& e) {
      out(texts.batch_error + std::string(e.what()));
      // Without URLs nothing was sent, so the full batch goes to the failures. The loop then
      // carries on with the next batch.
      batch_failed = batch;
    }
    failed.insert(failed.end(), batch_failed.begin(), batch_failed.end());
  }
  return failed;
}

void run_job(const SyncRequest& request) {
  Job job{request, folder_name(request.main_path), cloud_root(request)};
  if (auto keys = read_already_uploaded(request.project_id)) {
    job.already_uploaded = std::move(*keys);
  } else {
    out("DB Read Error in worker: " + keys.error());
  }
  walk(job, request.main_path, "");
  const auto failed = run_pass(job, job.queue, kFirstPass);
  if (failed.empty()) return;
  out("Retrying " + std::to_string(failed.size()) + " failed files with fresh presigned URLs...");
  const auto given_up = run_pass(job, failed, kRetryPass);
  // Named in the record, so the screen never reports these as uploaded.
  update_progress(request.project_id, [&](Json& record) {
    for (const auto& photo : given_up) record["failed_files"].push_back(photo.file_name);
  });
}

}  // namespace

// Accepts both kinds of separator: "C:\Photos\Wedding\" gives "Wedding". A path made only of
// separators gives an empty name.
std::string folder_name(const std::string& main_path) {
  std::string trimmed = main_path;
  while (ends_with_separator(trimmed)) trimmed.pop_back();
  const auto cut = trimmed.find_last_of("/\\");
  return cut == std::string::npos ? trimmed : trimmed.substr(cut + 1);
}

// Every cloud path of the job starts with this text, and update_local_db stores it as part of
// s3_path.
std::string cloud_root(const SyncRequest& request) {
  return request.party_name + "_" + request.function_date + "/" + folder_name(request.main_path);
}

bool begin_job(const std::string& project_id) {
  std::lock_guard lock(progress_lock);
  if (!running_jobs().insert(project_id).second) return false;
  progress_table()[project_id] = Json{{"status", "syncing"},
                                      {"total_uploaded", 0},
                                      {"recently_uploaded", Json::array()},
                                      {"failed_files", Json::array()}};
  return true;
}

// Returns a copy made under the lock, so the caller can read it while the job goes on writing.
// Nothing means that no job was begun for the project.
std::optional<Json> progress_of(const std::string& project_id) {
  std::lock_guard lock(progress_lock);
  auto it = progress_table().find(project_id);
  if (it == progress_table().end()) return std::nullopt;
  return it->second;
}

void upload_worker(const SyncRequest& request) {
  try {
    run_job(request);
  } catch (const std::exception& e) {
    console::err_line("Upload job of project " + console::printable(request.project_id) +
                      " ended by a fault: " + e.what());
  } catch (...) {
    console::err_line("Upload job of project " + console::printable(request.project_id) + " ended by a fault");
  }
  // Completed and free in one step: a start that sees the project free
  // never has its fresh record marked by this job.
  std::lock_guard lock(progress_lock);
  if (auto it = progress_table().find(request.project_id); it != progress_table().end())
    it->second["status"] = "completed";
  running_jobs().erase(request.project_id);
}

}  // namespace pelnara::engine::upload
