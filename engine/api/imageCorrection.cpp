#include "imageCorrection.hpp"

#include <sys/stat.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <set>
#include <utility>

#include "bridge_check.hpp"
#include "core/diskSizeCheck.hpp"
#include "core/looklikefinaltouch3.hpp"
#include "pelnara/base/console.hpp"
#include "pelnara/base/text.hpp"

namespace pelnara::engine::imageCorrection {

namespace console = base::console;
namespace fs = std::filesystem;
using http::Body;
using http::ModelField;
using http::Reply;
using http::Request;
using http::Router;
using http::Runs;

namespace {

// progress_status: the one bulk record of the process. A new job replaces it
// whole; a running job writes single fields of whichever record is in place.
class BulkProgress {
 public:
  // The photos that could not be smoothed are counted; the first ones are
  // kept with their reasons for the screen.
  static constexpr std::size_t kKeptFailures = 10;

  void start(std::size_t total) {
    std::lock_guard lock(mutex_);
    current_ = 0;
    total_ = total;
    status_ = "processing";
    failed_ = 0;
    failures_ = Json::array();
  }
  void set_current(std::size_t current) {
    std::lock_guard lock(mutex_);
    current_ = current;
  }
  void set_status(std::string status) {
    std::lock_guard lock(mutex_);
    status_ = std::move(status);
  }
  void add_failure(const fs::path& file, const std::string& reason) {
    std::lock_guard lock(mutex_);
    ++failed_;
    if (failures_.size() < kKeptFailures)
      failures_.push_back(Json{{"file", base::utf8_lossy(file.string())}, {"reason", base::utf8_lossy(reason)}});
  }
  Json snapshot() const {
    std::lock_guard lock(mutex_);
    return Json{
        {"current", current_}, {"total", total_}, {"status", status_}, {"failed", failed_}, {"failures", failures_}};
  }

 private:
  mutable std::mutex mutex_;
  std::size_t current_ = 0, total_ = 0, failed_ = 0;
  std::string status_ = "idle";
  Json failures_ = Json::array();
};

BulkProgress& progress_status() {
  static BulkProgress record;
  return record;
}

std::atomic<bool> stop_bulk_process{false};

// Calls that write the one single result file take turns, so a result is
// never the mix of two requests (a later one may still replace it before the
// page has loaded it).
std::mutex single_result_mutex;

bool is_photo(const fs::path& file) {
  std::string ext = file.extension().string();
  // The unsigned char parameter keeps tolower defined for bytes above 127, which a signed char
  // would pass as negative numbers.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png";
}

using FolderId = std::pair<dev_t, ino_t>;

// `on_path` holds the folders from the top down to `folder`: a folder met
// again below itself (a bind mount, a path the system reads shorter than it
// is) is not entered a second time.
void list_folder(const fs::path& folder, const fs::path& relative, bool top, std::vector<ListedFile>& out,
                 std::set<FolderId>& on_path) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return;
  const FolderId id{st.st_dev, st.st_ino};
  if (!on_path.insert(id).second) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) {  // unreadable: skipped
    on_path.erase(id);
    return;
  }
  std::vector<fs::path> sub_folders;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    std::error_code status_error;
    const auto link = entry.symlink_status(status_error);
    if (status_error) continue;
    if (fs::is_directory(link)) {
      if (top && entry.path().filename() == kOutputFolder) continue;
      sub_folders.push_back(entry.path().filename());
    } else if (entry.is_regular_file(status_error) && is_photo(entry.path())) {
      out.push_back({entry.path(), relative / entry.path().filename()});
    }
  }
  for (const auto& name : sub_folders) list_folder(folder / name, relative / name, false, out, on_path);
  on_path.erase(id);
}

// Only the boolean true, or the text "true" in any letter case, replaces the
// user's photos.
bool overwrite_requested(const Json& body) {
  if (!body.contains("overwrite")) return false;
  const Json& value = body["overwrite"];
  if (value.is_boolean()) return value.get<bool>();
  if (!value.is_string()) return false;
  std::string text = value.get<std::string>();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text == "true";
}

Reply files_error(const std::string& msg, bool files) {
  return Reply::json(Json{{"status", "error"}, {"msg", msg}, {"Files", files}});
}

// process_logic: one photo after another until the list ends or a stop.
void process_logic(const std::vector<ListedFile>& files, const fs::path& input_dir, bool overwrite) {
  stop_bulk_process = false;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (stop_bulk_process) {
      progress_status().set_status("stopped");
      return;
    }
    const auto& file = files[i];
    try {
      const fs::path output = overwrite ? file.path : input_dir / kOutputFolder / file.relative;
      fs::create_directories(output.parent_path());
      auto photo = looklikefinaltouch3::read_photo(file.path.string());
      if (!photo && photo.error().unreadable) {
        // Nothing written and the count moves on, as for a done photo; the
        // failure is still reported.
        progress_status().add_failure(file.path, photo.error().text);
        progress_status().set_current(i + 1);
        continue;
      }
      if (!photo) throw std::runtime_error(photo.error().text);
      auto done =
          looklikefinaltouch3::write_result(looklikefinaltouch3::smooth_image(std::move(*photo)), output.string());
      if (!done) throw std::runtime_error(done.error());
      progress_status().set_current(i + 1);
    } catch (const std::exception& e) {
      console::out_line("Error processing " + console::printable(file.path.string()) + ": " +
                        console::printable(e.what()));
      progress_status().add_failure(file.path, e.what());
    }
  }
  progress_status().set_status("completed");
}

// A photo the smoothing cannot take is answered as a failure with its reason;
// only the writing of the one result file takes turns, never a read.
Reply AiSmoothing(Request& request) {
  const std::string file_path = request.body().value("file_path", std::string());
  auto photo = looklikefinaltouch3::read_photo(file_path);
  if (!photo) return Reply::json(Json{{"status", false}, {"msg", photo.error().text}});
  const cv::Mat smoothed = looklikefinaltouch3::smooth_image(std::move(*photo));
  std::string written;
  {
    std::lock_guard lock(single_result_mutex);
    written = http::need(looklikefinaltouch3::write_result(smoothed));
  }
  return Reply::json(Json{{"status", true}, {"msg", "Successfull"}, {"file_path", written}});
}

Reply bulk_smooth(Request& request) {
  const Json& body = request.body();
  const fs::path input_dir = body.value("path", std::string());
  const std::string role = body.value("role", std::string());
  const bool overwrite = overwrite_requested(body);

  // A relative path would name a folder below the Engine's working folder.
  std::vector<ListedFile> files;
  if (input_dir.is_absolute()) files = getFilesList(input_dir);
  if (files.empty()) return files_error("Selected folder is empty or has no valid images.", false);

  std::vector<fs::path> paths;
  paths.reserve(files.size());
  for (const auto& f : files) paths.push_back(f.path);
  Json check = http::need(disk::check_disk_space(paths));
  if (check.value("status", "") == "error") {
    Json reply{{"status", "error"}, {"msg", check.value("message", "")}};
    if (check.contains("actual_files_size")) reply["file_size"] = check["actual_files_size"];
    if (check.contains("available_now")) reply["free_space"] = check["available_now"];
    reply["Files"] = true;
    return Reply::json(reply);
  }
  if (role != "smooth") return files_error("Invalid processing role selected.", true);

  progress_status().start(files.size());
  request.start_after_reply(
      [files = std::move(files), input_dir, overwrite] { process_logic(files, input_dir, overwrite); });
  return Reply::json(Json{{"status", "started"}, {"total", paths.size()}});
}

Reply get_progress(Request&) { return Reply::json(progress_status().snapshot()); }

Reply stop_bulk(Request&) {
  stop_bulk_process = true;
  return Reply::json(Json{{"status", "success"}, {"message", "Process Stopped by user."}});
}

}  // namespace

std::vector<ListedFile> getFilesList(const fs::path& input_dir) {
  std::vector<ListedFile> out;
  std::error_code ec;
  if (!fs::is_directory(input_dir, ec)) return out;
  std::set<FolderId> on_path;
  list_folder(input_dir, fs::path(), true, out, on_path);
  return out;
}

Router make_router() {
  Router router("image_router");
  router.add_check(bridge_check::verify_bridge_signature());
  router.post("/smooth-image", AiSmoothing,
              {.runs = Runs::InWorkPlace,
               .body = Body::Model,
               .model = {{"file_path", ModelField::Kind::Path, false}},
               .summary = "Smooth one photo into the single result file; answers its path"});
  router.post("/bulk-process", bulk_smooth,
              {.runs = Runs::Inline,
               .body = Body::Model,
               .model = {{"path", ModelField::Kind::AnyPath, false}, {"role", ModelField::Kind::String, false}},
               .summary = "Smooth every photo under a folder in a background job"});
  router.get("/progress", get_progress, {.runs = Runs::Inline, .summary = "The bulk job's progress record"});
  router.get("/stop-bulk", stop_bulk,
             {.runs = Runs::Inline, .summary = "Ask the bulk job to stop before its next photo"});
  return router;
}

}  // namespace pelnara::engine::imageCorrection
