#include "converter.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "bridge_check.hpp"
#include "core/psdConverter.hpp"
#include "pelnara/base/crypto.hpp"

namespace pelnara::engine::converter {

using http::Body;
using http::ModelField;
using http::Reply;
using http::Request;
using http::Router;
using http::Runs;

namespace {

// conversion_tasks: every task record of this process, never removed. Each
// read and write holds the lock; a conversion never runs under it.
class TaskTable {
 public:
  // emplace keeps an existing record if the id is already taken, so an id must be new for each
  // task.
  void add(const std::string& id, std::size_t total) {
    std::lock_guard lock(mutex_);
    tasks_.emplace(
        id, Json{{"status", "processing"}, {"current", 0}, {"total", total}, {"file", ""}, {"results", Json::array()}});
  }
  // at() throws for an id that was never added. The number counts from 1, so the first of three
  // files shows as current 1, total 3.
  void converting(const std::string& id, std::size_t number, std::string file) {
    std::lock_guard lock(mutex_);
    auto& task = tasks_.at(id);
    task["current"] = number;
    task["file"] = std::move(file);
  }
  // Status and results change under one lock, so no reader sees "complete" without the results.
  // current and file keep the values of the last file.
  void complete(const std::string& id, Json results) {
    std::lock_guard lock(mutex_);
    auto& task = tasks_.at(id);
    task["status"] = "complete";
    task["results"] = std::move(results);
  }
  // Returns a copy made under the lock, so the reply can be written out while the batch goes on
  // changing the record.
  std::optional<Json> find(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Json> tasks_;
};

// A local static is created once, on first use, even if several threads arrive together.
TaskTable& conversion_tasks() {
  static TaskTable table;
  return table;
}

// One file after another; a file's failure is its own result record.
void process_psd_batch(const std::string& task_id, const std::vector<std::string>& files,
                       const std::string& destination, const std::string& format) {
  // Results are collected here and not in the table, so a poller sees an empty list until the
  // whole batch is done. With no files the loop is skipped and the task completes at once with
  // current 0.
  Json results = Json::array();
  for (std::size_t i = 0; i < files.size(); ++i) {
    conversion_tasks().converting(task_id, i + 1, base_name(files[i]));
    results.push_back(psdConverter::convert_psd(files[i], destination, format));
  }
  conversion_tasks().complete(task_id, std::move(results));
}

Reply start_psd_conversion(Request& request) {
  const Json& body = request.body();
  auto files = body.at("files").get<std::vector<std::string>>();
  auto destination = body.at("destination").get<std::string>();
  auto format = body.value("format", std::string("jpg"));
  std::string task_id = new_task_id();
  conversion_tasks().add(task_id, files.size());
  request.start_after_reply([task_id, files = std::move(files), destination = std::move(destination),
                             format = std::move(format)] { process_psd_batch(task_id, files, destination, format); });
  return Reply::json(Json{{"status", "success"}, {"task_id", task_id}});
}

Reply get_conversion_progress(Request& request) {
  auto task = conversion_tasks().find(request.body().at("task_id").get<std::string>());
  // The table lives only in memory, so an id from an earlier run of the program ends up here too.
  if (!task) return Reply::json(Json{{"status", "error"}, {"message", "Task not found"}});
  return Reply::json(*task);
}

}  // namespace

std::string new_task_id() { return base::random_uuid_v4(); }

// Accepts both kinds of slash whatever the platform. Only a path without either is cut at its
// first colon: C:photo.psd gives photo.psd, and a plain name comes back whole. A path ending in a
// slash gives an empty name.
std::string base_name(std::string_view path) {
  auto separator = path.find_last_of("/\\");
  if (separator == std::string_view::npos) separator = path.find(':');
  return std::string(separator == std::string_view::npos ? path : path.substr(separator + 1));
}

Router make_router() {
  Router router("converter");
  router.add_check(bridge_check::verify_bridge_signature());
  router.post("/psd-converter-start", start_psd_conversion,
              {.runs = Runs::Inline,
               .body = Body::Model,
               .model = {{"files", ModelField::Kind::PathList},
                         {"destination", ModelField::Kind::Path},
                         {"format", ModelField::Kind::String, false}},
               .summary = "Convert PSD files to JPEG or PNG in a background task; answers its task_id"});
  router.post("/psd-converter-progress", get_conversion_progress,
              {.runs = Runs::Inline,
               .body = Body::Model,
               .model = {{"task_id", ModelField::Kind::String}},
               .summary = "The conversion task's record: status, current, total, file, results"});
  return router;
}

}  // namespace pelnara::engine::converter
