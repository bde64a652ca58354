/*
 * Locates the database file, creates its folder and opens connections whose schema has been
 * checked. open_initialized and init_db take the same path: get_db_path, Connection::open, then
 * ensure_schema; the first hands the connection to its caller, the second returns just the path.
 * Nothing is remembered between calls, so each one checks again.
 */
#include "Helper.hpp"

#include "pelnara/base/app_data.hpp"
#include "pelnara/base/result.hpp"
#include "pelnara/base/shared_schema.hpp"
#include "pelnara/base/sqlite.hpp"

namespace pelnara::engine::db {

namespace fs = std::filesystem;
namespace sql = base::sqlite;

Result<fs::path> get_db_path() {
  auto dir = base::app_data_dir();
  auto file = base::database_path();
  if (!dir || !file) {
    return fail("no application-data folder: APPDATA, XDG_DATA_HOME and HOME are all unset");
  }
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec || !fs::is_directory(*dir)) {
    return fail("cannot create the folder " + dir->string() + ": " +
                (ec ? ec.message() : std::string("a file of that name is in the way")));
  }
  return *file;
}

namespace {

// Whether all four tables and the seed row are there; a plain read, so the
// common case takes no write lock.
bool schema_complete(sql::Connection& connection) {
  auto stmt = connection.prepare(
      "SELECT (SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
      "('projects', 'upload_history', 'file_uploads_v4', 'sync_metadata')) = 4 "
      "AND EXISTS (SELECT 1 FROM sync_metadata WHERE id = 1)");
  // A failed query counts as an incomplete schema, so the caller goes on to run the schema script,
  // whose error is the one reported.
  if (!stmt) return false;
  auto row = stmt->step();
  if (!row || !*row) return false;
  auto v = stmt->column(0);
  return std::holds_alternative<std::int64_t>(v) && std::get<std::int64_t>(v) == 1;
}

Result<void> ensure_schema(sql::Connection& connection) {
  if (schema_complete(connection)) return {};
  // Another process can create the tables between the check above and this transaction's lock, so
  // the script has to tolerate tables and a seed row that already exist.
  return sql::in_immediate_transaction(connection, [&] { return connection.exec(base::kSharedSchema); });
}

}  // namespace

Result<sql::Connection> open_initialized(std::chrono::milliseconds busy_timeout) {
  auto path = get_db_path();
  if (!path) return fail(path.error());
  auto connection = sql::Connection::open(*path, busy_timeout);
  if (!connection) return connection;
  if (auto r = ensure_schema(*connection); !r) return fail(r.error());
  return connection;
}

Result<fs::path> init_db() {
  auto path = get_db_path();
  if (!path) return path;
  auto connection = sql::Connection::open(*path, kBusyTimeout);
  if (!connection) return fail(connection.error());
  if (auto r = ensure_schema(*connection); !r) return fail(r.error());
  return path;
}

}  // namespace pelnara::engine::db
