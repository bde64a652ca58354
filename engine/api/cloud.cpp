#include "cloud.hpp"

#include <cmath>
#include <map>

#include "bridge_check.hpp"
#include "core/Helper.hpp"
#include "core/upload/upload_job.hpp"
#include "pelnara/base/console.hpp"
#include "pelnara/base/sqlite.hpp"

namespace pelnara::engine::cloud {

namespace console = base::console;
namespace sql = base::sqlite;
using http::Body;
using http::EndpointFault;
using http::need;
using http::Reply;
using http::Request;
using http::Router;

namespace {

// How long an update waits for another connection's lock before SQLite reports the database as
// busy. Only update_project passes it; the other handlers keep the default.
constexpr std::chrono::milliseconds kUpdateBusyTimeout{10000};

// The schema is made sure of on the operation's own connection.
sql::Connection open_db(std::chrono::milliseconds busy_timeout = db::kBusyTimeout) {
  return need(db::open_initialized(busy_timeout));
}

// A body member that must be present; its absence is reported as the name in
// single quotes, as the desktop program expects.
const Json& member(const Json& body, const char* name) {
  // The reference points into the request body and is valid only as long as that is. A body
  // without name produces the message 'name', quotes included.
  auto it = body.find(name);
  if (it == body.end()) throw EndpointFault(std::string("'") + name + "'");
  return *it;
}

// The order of the list is the order of the placeholders in the SQL, so the two must be changed
// together. Counting starts at 1 as in SQLite: if the third member cannot be stored, the message
// begins "Error binding parameter 3". The members come as pointers so that no JSON is copied just
// to be converted.
std::vector<sql::Value> values_of(std::initializer_list<const Json*> members) {
  std::vector<sql::Value> values;
  int index = 0;
  for (const Json* m : members) {
    ++index;
    auto v = sql::value_from_json(*m);
    if (!v) throw EndpointFault("Error binding parameter " + std::to_string(index) + ": " + v.error());
    values.push_back(std::move(*v));
  }
  return values;
}

// Failure travels in the body's status field, so callers have to look there.
Reply error_reply(const std::string& message) { return Reply::json(Json{{"status", "error"}, {"message", message}}); }

// A JSON value as the not-found message writes it: text as it is, numbers
// in decimal, the rest in JSON form.
std::string as_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  // The replace handler puts a substitute character in place of invalid UTF-8. The default handler
  // would throw, and the error message itself would then fail.
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Key of a stored id for matching photo rows to projects: text "1" and the
// integer 1 are different ids, as they are in the database.
std::string id_key(const sql::Value& v) { return sql::value_to_json<Json>(v).dump(-1, ' ', false, Json::error_handler_t::replace); }

// Sum of file sizes: integers stay exact; reals make it real; anything that
// is not a number (NULL, text) counts as 0 so one bad row cannot fail the list.
struct StorageSum {
  // While is_real is false, integer holds the exact total. Once it is true, real holds the whole
  // total, integer is out of date, and the sum never turns back.
  std::int64_t integer = 0;
  double real = 0;
  bool is_real = false;

  void add(const sql::Value& v) {
    if (auto* i = std::get_if<std::int64_t>(&v)) {
      std::int64_t sum = 0;
      if (is_real) {
        real += static_cast<double>(*i);
      } else if (__builtin_add_overflow(integer, *i, &sum)) {
        // The failed addition went into sum, so integer still has the total before this value. For
        // example, 9223372036854775807 plus 1 goes on as about 9.22e18 instead of wrapping to a
        // negative size.
        is_real = true;
        real = static_cast<double>(integer) + static_cast<double>(*i);
      } else {
        integer = sum;
      }
    } else if (auto* d = std::get_if<double>(&v)) {
      // The first real value carries the exact total over: 100 and 200 followed by 0.5 give 300.5.
      if (!is_real) real = static_cast<double>(integer);
      is_real = true;
      real += *d;
    }
  }
  Json value() const { return is_real ? Json(real) : Json(integer); }
};

// Builds the list from two queries joined in memory: first a record for each project, then each
// file row added to its project's record. Projects without files therefore still appear, with zero
// photos and no folders.
Reply get_projects(Request&) {
  auto connection = open_db();
  auto projects = need(connection.prepare("SELECT * FROM projects ORDER BY id ASC"));

  Json records = Json::array();
  // Runs parallel to records: both grow by one entry per project, and by_id gives the index that
  // is valid for both.
  std::vector<StorageSum> storage;
  std::map<std::string, std::size_t> by_id;
  while (need(projects.step())) {
    std::map<std::string, sql::Value> row;
    // Columns are looked up by name because SELECT * returns them in whatever order the table has.
    // A column the table lacks becomes a fault that names it.
    for (int i = 0; i < projects.column_count(); ++i) row[projects.column_name(i)] = projects.column(i);
    auto col = [&](const char* name) -> const sql::Value& {
      auto it = row.find(name);
      if (it == row.end()) throw EndpointFault(std::string("no such column: ") + name);
      return it->second;
    };
    Json record = {{"id", sql::value_to_json<Json>(col("id"))},
                   {"name", sql::value_to_json<Json>(col("name"))},
                   {"date", sql::value_to_json<Json>(col("date"))},
                   {"type", sql::value_to_json<Json>(col("type"))},
                   {"payment_status", sql::value_to_json<Json>(col("payment_status"))},
                   {"photos", 0},
                   {"limit", sql::value_to_json<Json>(col("limit"))},
                   {"storageRaw", 0},
                   {"folders", Json::object()}};
    // The size before the push is the index the new record will have, so this line has to stay
    // ahead of push_back.
    by_id[id_key(col("id"))] = records.size();
    records.push_back(std::move(record));
    storage.emplace_back();
  }

  // The order by full_path settles the order of the images within each folder, since they are
  // appended as they are read.
  auto files = need(connection.prepare(
      "SELECT project_id, file_name, folder_path, file_size, full_path, s3_path, selected, is_favorite, comment "
      "FROM file_uploads_v4 ORDER BY project_id ASC, full_path ASC"));
  while (need(files.step())) {
    auto it = by_id.find(id_key(files.column(0)));
    // File rows can outlive their project, as delete_project does not touch this table. Such rows
    // are passed over.
    if (it == by_id.end()) continue;
    // This reference stays valid because nothing is added to records during the second loop.
    Json& record = records[it->second];
    const sql::Value size = files.column(3);
    record["photos"] = record["photos"].get<std::int64_t>() + 1;
    storage[it->second].add(size);
    // The running total is written out after each file, so the record is complete whenever the
    // project's last row happens to come.
    record["storageRaw"] = storage[it->second].value();

    // Folder names are keyed by their JSON form so that NULL and text stay
    // apart, as the stored values are.
    Json folder = sql::value_to_json<Json>(files.column(2));
    std::string folder_name = folder.is_string() ? folder.get<std::string>() : folder.dump();
    Json& folders = record["folders"];
    if (!folders.contains(folder_name)) folders[folder_name] = {{"count", 0}, {"images", Json::array()}};
    Json& entry = folders[folder_name];
    entry["count"] = entry["count"].get<std::int64_t>() + 1;
    entry["images"].push_back({{"n", sql::value_to_json<Json>(files.column(1))},
                               {"size", sql::value_to_json<Json>(size)},
                               {"full_path", sql::value_to_json<Json>(files.column(4))},
                               {"url", sql::value_to_json<Json>(files.column(5))},
                               {"s", sql::value_to_json<Json>(files.column(6))},
                               {"f", sql::value_to_json<Json>(files.column(7))},
                               {"c", sql::value_to_json<Json>(files.column(8))}});
  }
  return Reply::json(records);
}

Reply create_project(Request& request) {
  try {
    auto connection = open_db();
    const Json& body = request.body();
    auto values = values_of({&member(body, "id"), &member(body, "name"), &member(body, "date"),
                             &member(body, "type"), &member(body, "status"), &member(body, "limit")});
    // An immediate transaction takes SQLite's write lock at the start, so waiting for another
    // writer happens here and not halfway through the work. All members were checked before it, so
    // an incomplete request never takes the lock.
    sql::ImmediateTransaction transaction(connection);
    need(transaction.begun());
    // limit is an SQL keyword and has to be quoted to serve as a column name.
    auto insert = need(connection.prepare(
        "INSERT INTO projects (id, name, date, type, status, \"limit\") VALUES (?, ?, ?, ?, ?, ?)"));
    need(insert.bind_all(values));
    need(insert.run());
    need(transaction.commit());
    return Reply::json(Json{{"status", "success"}});
  } catch (const EndpointFault& f) {
    return error_reply(f.what());
  }
}

Reply update_project(Request& request) {
  try {
    auto connection = open_db(kUpdateBusyTimeout);
    const Json& body = request.body();
    const Json& id = member(body, "id");
    // The id comes last because it fills the fourth placeholder, the one in the WHERE clause.
    // Status and limit are not changed by this route.
    auto values = values_of({&member(body, "name"), &member(body, "date"), &member(body, "type"), &id});
    sql::ImmediateTransaction transaction(connection);
    need(transaction.begun());
    auto update = need(connection.prepare("UPDATE projects SET name = ?, date = ?, type = ? WHERE id = ?"));
    need(update.bind_all(values));
    need(update.run());
    // SQLite counts the rows that matched, even when the new values equal the old ones. Zero
    // therefore means that the id does not exist, and saving an unchanged project still succeeds.
    if (connection.changes() == 0) return error_reply("Project ID " + as_text(id) + " not found in DB");
    need(transaction.commit());
    console::out_line("sucess");
    // Success is a bare null here, unlike the status record that create and delete answer.
    return Reply::json(nullptr);
  } catch (const EndpointFault& f) {
    return error_reply(f.what());
  }
}

Reply delete_project(Request& request) {
  try {
    const Json& body = request.body();
    auto it = body.find("id");
    // A missing id is bound as NULL, and id = NULL matches no row in SQL, so nothing is deleted.
    // The row count is not checked, so an unknown id also answers success.
    const Json id = it == body.end() ? Json(nullptr) : *it;
    auto connection = open_db();
    auto values = values_of({&id});
    sql::ImmediateTransaction transaction(connection);
    need(transaction.begun());
    auto remove = need(connection.prepare("DELETE FROM projects WHERE id = ?"));
    need(remove.bind_all(values));
    need(remove.run());
    // Shares the transaction with the deletion above, so a project and its upload history go
    // together or not at all. The same single value is bound to both statements.
    auto history = need(connection.prepare("DELETE FROM upload_history WHERE project_id = ?"));
    need(history.bind_all(values));
    need(history.run());
    need(transaction.commit());
    return Reply::json(Json{{"status", "success"}});
  } catch (const EndpointFault& f) {
    return error_reply(f.what());
  }
}

// The progress record is in place before the reply, the job runs after it.
// A project whose job still runs keeps that job and its record; the answer
// is the same, the screen polls the running job.
Reply start_sync(Request& request) {
  const Json& body = request.body();
  upload::SyncRequest job{body.at("project_id").get<std::string>(), body.at("main_path").get<std::string>(),
                          body.at("party_name").get<std::string>(), body.at("function_date").get<std::string>(),
                          request.header("Authorization")};
  if (upload::begin_job(job.project_id))
    request.start_after_reply([job = std::move(job)] { upload::upload_worker(job); });
  return Reply::json(Json{{"status", "started"}});
}

Reply get_status(Request& request) {
  const Json& body = request.body();
  auto id = body.find("project_id");
  // A missing project_id, one that is not text and an unknown one all get the same "not_found"
  // answer instead of a fault.
  if (id != body.end() && id->is_string()) {
    if (auto record = upload::progress_of(id->get<std::string>())) return Reply::json(*record);
  }
  return Reply::json(Json{{"status", "not_found"}});
}

}  // namespace

Router make_router() {
  Router router("cloud");
  router.add_check(bridge_check::verify_bridge_signature());
  router.get("/get-projects", get_projects, {.summary = "Projects with their photos grouped by folder"});
  router.post("/create-project", create_project,
              {.body = Body::JsonObject, .summary = "Store a new project (id, name, date, type, status, limit)"});
  router.post("/update-project", update_project,
              {.body = Body::JsonObject, .summary = "Change name, date and type of a project"});
  router.post("/delete-project", delete_project,
              {.body = Body::JsonObject, .summary = "Delete a project row and its upload history"});
  using Kind = http::ModelField::Kind;
  router.post("/start-sync", start_sync,
              {.runs = http::Runs::Inline,
               .body = Body::Model,
               .model = {{"project_id", Kind::String},
                         {"main_path", Kind::Path},
                         {"party_name", Kind::String},
                         {"function_date", Kind::String}},
               .summary = "Start uploading a project's photo folder"});
  router.post("/sync-status", get_status,
              {.runs = http::Runs::Inline, .body = Body::JsonObject, .summary = "Progress of a project's upload"});
  return router;
}

}  // namespace pelnara::engine::cloud
