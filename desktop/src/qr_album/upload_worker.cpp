/*
 * Drives one album session from its database rows to a confirmed album in the cloud. Worker::run
 * repeats a cycle of counting the pending rows, selecting a batch, asking the cloud for upload
 * URLs and sending each image, until nothing is pending; finish then confirms the album and
 * deletes its rows. The database carries the progress: a row is marked only after its file was
 * stored, and the counts are read back from there. Files that cannot be made into a JPEG are
 * remembered in the Worker alone and left out of the later queries. Everything outside, apart from
 * the database, the files and the PUT itself, is reached through WorkerEnvironment.
 */
#include "qr_album/upload_worker.hpp"

#include <future>
#include <utility>
#include <vector>

#include "app/state.hpp"
#include "pelnara/base/console.hpp"
#include "pelnara/base/file_io.hpp"
#include "pelnara/base/sqlite.hpp"
#include "pelnara/base/text.hpp"
#include "pelnara_server/cloud_client.hpp"
#include "pelnara_server/session_adapter.hpp"
#include "qr_album/qr_db.hpp"
#include "qr_album/shrink.hpp"
#include "qr_album/storage_put.hpp"

namespace pelnara::qr_album {

namespace sql = base::sqlite;
using Json = nlohmann::json;

namespace {

// The bracket is left open on purpose: step adds the number and closes it, so step(4, "x") ends in
// "[DEBUG 4] x".
const std::string kDebug = "\xF0\x9F\x94\x8D [DEBUG ";  // magnifying glass
const std::string kError = "\xE2\x9D\x8C [DEBUG ERROR] ";
const std::string kWarning = "\xE2\x9A\xA0\xEF\xB8\x8F [DEBUG 11 WARNING] ";

std::string step(int n, const std::string& text) { return kDebug + std::to_string(n) + "] " + text; }

std::string possibly(const std::optional<std::string>& v) { return v ? "Some(\"" + *v + "\")" : "None"; }

// Nothing is converted: NULL, and also a number in a text column, comes back as nullopt.
std::optional<std::string> text_column(const sql::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return std::nullopt;
}

std::optional<std::int64_t> integer_column(const sql::Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  return std::nullopt;
}

// An absent value becomes an explicit null, so its key still appears in the request body.
template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

struct SessionDetails {
  std::optional<std::string> album_id;
  std::optional<std::string> photographer_id;
  std::optional<std::int64_t> is_self_creation;
  std::string client_name;
  std::string function_date;
  std::optional<std::int64_t> function_type;
  std::optional<std::string> music_id;
};

// Never fails; the upload goes on with substitutes. They differ by case: without a readable row
// the client is "Unknown Client", is_self_creation 0 and function_type 1, while a row that holds
// NULLs gives "Unknown" and leaves the two numbers empty, to be sent as null.
SessionDetails read_session(sql::Connection& db, const std::string& session_id) {
  const SessionDetails unreadable{std::nullopt, std::nullopt, 0, "Unknown Client", "", 1, std::nullopt};
  auto stmt = db.prepare(
      "SELECT album_id, photographer_id, is_self_creation, client_name, function_date, function_type, music_id "
      "FROM qr_upload_sessions WHERE session_id = ?1");
  if (!stmt || !stmt->bind(1, session_id)) return unreadable;
  auto row = stmt->step();
  if (!row || !*row) return unreadable;
  SessionDetails s;
  s.album_id = text_column(stmt->column(0));
  s.photographer_id = text_column(stmt->column(1));
  s.is_self_creation = integer_column(stmt->column(2));
  s.client_name = text_column(stmt->column(3)).value_or("Unknown");
  s.function_date = text_column(stmt->column(4)).value_or("");
  s.function_type = integer_column(stmt->column(5));
  s.music_id = text_column(stmt->column(6));
  return s;
}

// Answers the first column of the first row. A missing row, a NULL or a value of another type is
// an error, so that callers can tell it from a real 0.
Result<std::int64_t> scalar(sql::Connection& db, std::string_view query, const std::vector<sql::Value>& values) {
  auto stmt = db.prepare(query);
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind_all(values); !bound) return fail(bound.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("no result row");
  auto value = integer_column(stmt->column(0));
  if (!value) return fail("the result is not an integer");
  return *value;
}

Result<std::int64_t> count_files(sql::Connection& db, const std::string& session_id, int uploaded) {
  return scalar(db, "SELECT COUNT(*) FROM qr_upload_files WHERE session_id = ?1 AND is_uploaded = ?2",
                {session_id, std::int64_t{uploaded}});
}

// " AND id NOT IN (?k, ...)" for the given ids, numbered from `first`, and
// the values to bind after the query's own.
std::string not_among(const std::vector<std::int64_t>& ids, int first) {
  // The ids {7, 9} with first = 2 give " AND id NOT IN (?2, ?3)". With no ids the clause vanishes,
  // matching a value list that then has nothing appended. Only placeholders enter the SQL text, so
  // the caller must bind the ids in the same order.
  if (ids.empty()) return "";
  std::string clause = " AND id NOT IN (";
  for (std::size_t i = 0; i < ids.size(); ++i)
    clause += (i ? ", ?" : "?") + std::to_string(first + static_cast<int>(i));
  return clause + ")";
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// The album's id in an upload-URL reply: album_id, else server_album_id; a
// text as it is, an integer as its decimal text.
std::optional<std::string> album_id_of(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  for (const char* key : {"album_id", "server_album_id"}) {
    auto it = reply.find(key);
    // Only a missing key leads on to the next one. An album_id that is present but neither text
    // nor integer, such as null, ends the search.
    if (it == reply.end()) continue;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return it->dump();
    return std::nullopt;
  }
  return std::nullopt;
}

// One object serves one run. The steps share the session details, the total and the list of
// given-up files, so they must run in the order that run sets.
class Worker {
 public:
  Worker(const WorkerEnvironment& env, std::string session_id) : env_(env), session_id_(std::move(session_id)) {}

  // With 250 good files and a URL for each, the batches hold 100, 100 and 50, and the fourth round
  // counts 0 pending and leaves the loop. Each round that goes on has settled at least one file,
  // by marking its row or by giving it up, and both lower the next count; this is what makes the
  // loop end.
  Result<void> run() {
    env_.out(step(1, "Starting worker for session_id: " + session_id_));
    {
      auto db = open_qr_db(env_.app_data_dir);
      if (!db) return stop("Database connection error: " + db.error());
      session_ = read_session(*db, session_id_);
    }
    env_.out(step(2, "Fetched session session details. Initial album_id: " + possibly(session_.album_id)));
    {
      auto db = open_qr_db(env_.app_data_dir);
      if (!db) return stop("Database connection error: " + db.error());
      // A total that cannot be read becomes 0 and does not stop the upload: the loop is steered by
      // the pending count, not by this number.
      total_ =
          scalar(*db, "SELECT total_files FROM qr_upload_sessions WHERE session_id = ?1", {session_id_}).value_or(0);
    }
    env_.out(step(3, "Total files to upload from session table: " + std::to_string(total_)));

    for (int batch = 1;; ++batch) {
      env_.out(step(4, "--- Loop Iteration #" + std::to_string(batch) + " ---"));
      auto pending = pending_count();
      if (!pending) return stop(pending.error());
      env_.out(step(5, "Pending check count in DB: " + std::to_string(*pending)));
      if (*pending == 0) {
        env_.out(step(6, "pending_check is 0! Breaking loop naturally."));
        break;
      }
      auto files = select_batch();
      if (!files) return stop(files.error());
      env_.out(step(7, "Fetched " + std::to_string(files->size()) + " files for this batch."));
      // Can happen although the count was above 0, because select_batch drops rows whose columns
      // have an unexpected type. finish then counts them as pending and ends with an error.
      if (files->empty()) {
        env_.out(step(8, "files_to_upload is empty. Breaking loop."));
        break;
      }
      auto settled = upload_batch(*files);
      if (!settled) return stop(settled.error());
      // An entry that is skipped in every batch (no URL for it, an empty
      // file) would otherwise keep the worker asking for URLs for ever.
      if (*settled == 0) return stop(kNothingUploaded);
    }
    return finish();
  }

 private:
  // Prints the error, tells the pages, and ends the worker with it.
  Result<void> stop(const std::string& text) {
    env_.out(kError + text);
    env_.emit(Json{{"message", text}, {"session_id", session_id_}, {"status", "error"}});
    return fail(text);
  }

  // A count that cannot be made is an error, never 0: a 0 would confirm an
  // incomplete album and delete its rows.
  Result<std::int64_t> pending_count() {
    auto db = open_qr_db(env_.app_data_dir);
    if (!db) return fail("Database error: " + db.error());
    auto pending = pending_in(*db);
    if (!pending) return fail("Database error: " + pending.error());
    return *pending;
  }

  // Files not uploaded yet, without those given up.
  Result<std::int64_t> pending_in(sql::Connection& db) {
    // The session is ?1, so the given-up ids start at ?2. This must leave out the same ids as
    // select_batch, or the loop would see pending files that no batch offers.
    std::vector<sql::Value> values{session_id_};
    values.insert(values.end(), failed_ids_.begin(), failed_ids_.end());
    return scalar(
        db,
        "SELECT COUNT(*) FROM qr_upload_files WHERE session_id = ?1 AND is_uploaded = 0" + not_among(failed_ids_, 2),
        values);
  }

  Result<std::vector<Json>> select_batch() {
    auto db = open_qr_db(env_.app_data_dir);
    if (!db) return fail("Database error: " + db.error());
    auto stmt =
        db->prepare("SELECT id, file_type, file_path FROM qr_upload_files WHERE session_id = ?1 AND is_uploaded = 0" +
                    not_among(failed_ids_, 3) + " LIMIT ?2");
    if (!stmt) return fail("Failed to prepare database query: " + stmt.error());
    // The order follows the placeholder numbers, not their place in the text: ?1 is the session,
    // ?2 the limit at the end of the query, and the given-up ids start at ?3.
    std::vector<sql::Value> values{session_id_, std::int64_t{kBatchFiles}};
    values.insert(values.end(), failed_ids_.begin(), failed_ids_.end());
    if (auto bound = stmt->bind_all(values); !bound) return fail("Failed to prepare database query: " + bound.error());
    std::vector<Json> files;
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail("Failed to fetch files: " + row.error());
      if (!*row) break;
      auto id = integer_column(stmt->column(0));
      auto type = text_column(stmt->column(1));
      auto path = text_column(stmt->column(2));
      if (!id || !type || !path) continue;
      // These objects go to the server unchanged as "files", and upload_batch reads "id", "Path"
      // and "file_name" back from them, so a renamed key must change in both places. The content
      // type is the one put_to_storage sends.
      files.push_back(Json{{"ContentType", "image/jpeg"},
                           {"Path", *path},
                           {"file_name", upload_file_name(*path)},
                           {"file_type", *type},
                           {"id", *id}});
    }
    return files;
  }

  // Answers the number of files of this batch stored or given up.
  Result<int> upload_batch(const std::vector<Json>& files) {
    // Built anew for each batch: the first one of a new album sends a null album_id, and the later
    // ones send the id that the first reply brought.
    const Json body{{"album_id", or_null(session_.album_id)},
                    {"client_name", session_.client_name},
                    {"files", files},
                    {"function_date", session_.function_date},
                    {"function_type", or_null(session_.function_type)},
                    {"is_self_creation", or_null(session_.is_self_creation)},
                    {"music_id", or_null(session_.music_id)},
                    {"photographer_id", or_null(session_.photographer_id)},
                    {"session_id", session_id_}};
    env_.out(step(9, "Sending payload to cloud for presigned URLs (album_id: " + possibly(session_.album_id) + ")..."));
    auto reply = env_.cloud(body, kPresignPath, "POST");
    if (!reply) return fail("Failed to connect to server for upload URLs: " + reply.error());
    env_.out(step(10, "Successfully received presigned URLs from server."));

    // Only a session without an id takes one from the reply; a known id is never replaced. finish
    // reads the id from the table again, so the saved row decides whether the album can be
    // confirmed.
    if (!session_.album_id) {
      if (auto id = album_id_of(*reply)) {
        env_.out(step(11, "Got new album_id: " + *id + ". Saving to local DB..."));
        if (auto db = open_qr_db(env_.app_data_dir)) {
          (void)sql::run(*db, "UPDATE qr_upload_sessions SET album_id = ?1 WHERE session_id = ?2", {*id, session_id_});
          session_.album_id = *id;
        }
      } else {
        env_.out(kWarning + "'album_id' was not found or could not be parsed from response!");
      }
    }

    const Json* urls = reply->is_object() && reply->contains("urls") ? &(*reply)["urls"] : nullptr;
    if (!urls || !urls->is_array()) return fail("Received an invalid response structure from server.");
    env_.out(step(12, "Processing " + std::to_string(urls->size()) + " URLs from server array..."));

    int stored = 0;
    for (const auto& entry : *urls) {
      // 0 stands for "no usable id", and such an entry is skipped below together with one that has
      // no URL.
      const std::int64_t id = entry.is_object() && entry.contains("id") && entry["id"].is_number_integer()
                                  ? entry["id"].get<std::int64_t>()
                                  : 0;
      auto text_member = [&entry](const char* key) {
        return entry.is_object() && entry.contains(key) && entry[key].is_string() ? entry[key].get<std::string>()
                                                                                  : std::string();
      };
      const std::string url = text_member("url");
      const std::string file = text_member("file");
      if (url.empty() || id == 0) continue;
      // Entries are matched by id, so the reply may come in another order than the request. An id
      // outside this batch is skipped. The path to read comes from the local row; the reply's
      // "file" serves only for messages.
      const Json* match = nullptr;
      for (const auto& f : files) {
        if (f["id"].get<std::int64_t>() == id) {
          match = &f;
          break;
        }
      }
      if (!match) continue;
      const std::string path = (*match)["Path"].get<std::string>();
      if (path.empty()) continue;

      auto read = base::read_file(path);
      // A file that cannot be read ends the whole upload, unlike one that is read but is no usable
      // image, which is only given up.
      if (!read) return fail("Failed to read local file " + file + ": " + read.error());
      std::string bytes;
      try {
        auto shrunk = env_.shrink(*read);
        if (!shrunk) {
          // Not an image it can read (a truncated sheet, another kind of
          // file): this file is given up, the album goes on without it.
          const std::string name = (*match)["file_name"].get<std::string>();
          env_.out(kError + "Not uploaded: " + name + ": " + shrunk.error());
          failed_ids_.push_back(id);
          failed_names_.push_back(name);
          // Counts as settled although nothing was stored. Otherwise a batch made up of unreadable
          // images would look like no progress and stop the run, while the next query already
          // leaves them out.
          ++stored;
          continue;
        }
        bytes = std::move(*shrunk);
      } catch (...) {
        // An exception means the shrinking did not run, which says nothing about the image, so the
        // file's own bytes are sent. If this second read fails, the bytes stay empty and the entry
        // is skipped.
        bytes = base::read_file(path).value_or(std::string());
      }
      // The row stays pending and is not counted as settled, so it comes up again in a later
      // batch.
      if (bytes.empty()) continue;
      if (!put_to_storage(url, bytes, env_.put_timeout))
        return fail("Failed to upload file " + file + " to cloud storage.");

      // Opened only after the PUT succeeded. If the run ends between the two steps, the row is
      // still pending and a later run sends the file again, rather than missing it.
      auto db = open_qr_db(env_.app_data_dir);
      if (!db) return fail("DB connection error: " + db.error());
      if (auto marked = sql::run(*db, "UPDATE qr_upload_files SET is_uploaded = 1 WHERE id = ?1", {id}); !marked)
        return fail("Failed to update file status: " + marked.error());
      // Counted from the table instead of from this batch, so the progress includes earlier
      // batches and earlier runs. A failed count shows as 0 and does not stop the upload.
      const std::int64_t uploaded = count_files(*db, session_id_, 1).value_or(0);
      env_.out(step(13, "File uploaded successfully & marked in DB: " + file +
                            " (Total Uploaded: " + std::to_string(uploaded) + "/" + std::to_string(total_) + ")"));
      env_.emit(Json{{"session_id", session_id_}, {"status", "uploading"}, {"total", total_}, {"uploaded", uploaded}});
      ++stored;
    }
    return stored;
  }

  // The order matters: the rows go only after the server has confirmed the album, and every stop
  // before that leaves them in the table.
  Result<void> finish() {
    env_.out(step(14, "Loop exited completely. Checking final status before qr-status API..."));
    auto db = open_qr_db(env_.app_data_dir);
    if (!db) return stop("Database error: " + db.error());
    auto pending = pending_in(*db);
    if (!pending) return stop("Database error: " + pending.error());
    env_.out(step(15, "Final pending count: " + std::to_string(*pending)));
    // Reached when the loop ended on an empty batch, or when rows were added after the last count.
    if (*pending > 0) {
      return stop("Upload stopped with " + std::to_string(*pending) + " files of the album still pending.");
    }
    // An album of none of its files is not confirmed.
    if (!failed_names_.empty() && static_cast<std::int64_t>(failed_names_.size()) >= total_)
      return stop(std::string(kNothingUploaded) + "; not uploaded: " + joined(failed_names_));

    // Read from the table rather than from session_, so an id that was never saved counts as
    // missing here.
    std::optional<std::string> album_id;
    if (auto stmt = db->prepare("SELECT album_id FROM qr_upload_sessions WHERE session_id = ?1");
        stmt && stmt->bind(1, session_id_)) {
      if (auto row = stmt->step(); row && *row) album_id = text_column(stmt->column(0));
    }
    env_.out(step(16, "Final album_id found in DB: " + possibly(album_id)));
    if (!album_id) {
      env_.out(kError + "Final album_id is None! Cannot send qr-status.");
      return stop("Upload complete, but the server did not name the album.");
    }

    env_.out(step(17, "Sending 'qr-status' API request..."));
    auto confirmed = env_.cloud(Json{{"album_id", *album_id}, {"upload_status", true}}, kConfirmPath, "POST");
    if (!confirmed) {
      env_.out("\xE2\x9D\x8C [DEBUG 18 ERROR] 'qr-status' API failed: " + confirmed.error());
      return stop("Upload complete, but failed to confirm status with server.");
    }
    env_.out(step(18, "'qr-status' API success response: " + confirmed->dump()));

    // The files go before their session. The results are ignored because the album is already
    // confirmed, and the completed event follows in either case.
    env_.out(step(19, "Cleaning up local database..."));
    (void)sql::run(*db, "DELETE FROM qr_upload_files WHERE session_id = ?1", {session_id_});
    (void)sql::run(*db, "DELETE FROM qr_upload_sessions WHERE session_id = ?1", {session_id_});
    env_.out(step(20, "Emitting 'completed' status to frontend."));
    Json completed{{"session_id", session_id_}, {"status", "completed"}, {"total", total_}, {"uploaded", total_}};
    if (!failed_names_.empty()) {
      // With 250 files and 3 given up, the event says 247 uploaded and lists the 3 names; without
      // any, the "failed_files" key is absent.
      completed["uploaded"] = total_ - static_cast<std::int64_t>(failed_names_.size());
      completed["failed_files"] = failed_names_;
    }
    env_.emit(completed);
    env_.out(step(21, "process_and_upload_album_files_in_batches finished successfully."));
    return {};
  }

  // Held by reference, so the environment must outlive the run.
  const WorkerEnvironment& env_;
  std::string session_id_;
  SessionDetails session_;
  std::int64_t total_ = 0;
  // Files the shrink step could not read, given up for this run.
  std::vector<std::int64_t> failed_ids_;
  // Filled together with failed_ids_: the ids keep the rows out of the queries, the names go into
  // the final messages. Neither is written to the database, so a new run tries these files again
  // if their rows are still there.
  std::vector<std::string> failed_names_;
};

}  // namespace

// Both separators count on every platform: "C:\photos\a.png" and "photos/a.png" give "a.png",
// while "photos/" has an empty last component and gets the substitute.
std::string upload_file_name(std::string_view path) {
  const auto separator = path.find_last_of("/\\");
  const std::string_view name = separator == std::string_view::npos ? path : path.substr(separator + 1);
  if (name.empty() || !base::utf8_validate(name)) return "unknown_image.jpg";
  return std::string(name);
}

Result<void> process_and_upload_album_files_in_batches(const WorkerEnvironment& env, const std::string& session_id) {
  return Worker(env, session_id).run();
}

void album_upload_task(const WorkerEnvironment& env, const std::string& session_id) {
  // Starts as a failure, so only a run that returns normally can replace it with success.
  Result<void> done = fail("the worker ended by an exception");
  try {
    done = process_and_upload_album_files_in_batches(env, session_id);
  } catch (const std::exception& e) {
    done = fail(std::string("the worker ended by an exception: ") + e.what());
  }
  // The errors that run returns were already sent to the pages by stop; this line is for the
  // console alone.
  if (!done) env.err("\xE2\x9D\x8C Background Album Upload Worker Error: " + done.error());
}

// The emit and shrink functions hold a reference to the application, which must outlive the
// environment and its copies.
WorkerEnvironment program_environment(shell::App& app) {
  WorkerEnvironment env;
  env.app_data_dir = app.app_data_dir();
  // Shared, because std::function needs a copyable closure; all copies of the environment then use
  // the same session object.
  auto session = std::make_shared<cloud::AppStateSession>(app.state<app::AppState>());
  env.cloud = [session](const Json& body, std::string_view path, std::string_view method) {
    return cloud::cloud_request(*session, body, path, method);
  };
  env.emit = [&app](const Json& payload) { app.emit(kProgressEvent, payload); };
  env.shrink = [&app](const std::string& bytes) {
    // A packaged_task can only be moved, so a shared_ptr lets the closure given to the pool be
    // copied. Capturing bytes by reference works because this function waits for the result before
    // it returns.
    auto task =
        std::make_shared<std::packaged_task<Result<std::string>()>>([&bytes] { return shrink_for_upload(bytes); });
    auto result = task->get_future();
    app.spawn_blocking([task] { (*task)(); });
    // Blocks until the task has run, and rethrows an exception thrown by shrink_for_upload;
    // upload_batch catches it and falls back to the file's own bytes.
    return result.get();
  };
  env.out = base::console::out_printable;
  env.err = base::console::err_printable;
  return env;
}

}  // namespace pelnara::qr_album
