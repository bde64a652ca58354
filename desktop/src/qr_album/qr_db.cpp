/*
 * Opens the database that holds the album upload sessions and their files, creating the folder and
 * both tables when they are missing. Each call returns a new connection with the tables in place,
 * so callers need no separate setup step. The first failing step ends the call with a text naming
 * it, except for the column upgrade, whose result is ignored.
 */
#include "qr_album/qr_db.hpp"

#include <system_error>

#include "pelnara/base/app_data.hpp"

namespace pelnara::qr_album {

namespace sql = base::sqlite;

namespace {

// Five seconds, handed to the connection when it is opened.
constexpr std::chrono::milliseconds kBusyWait{5000};

// IF NOT EXISTS leaves an existing table as it is, so a column added only here would not reach
// older databases; album_id therefore has its own ALTER below.
constexpr const char* kCreateSessions =
    "CREATE TABLE IF NOT EXISTS qr_upload_sessions ("
    "session_id TEXT PRIMARY KEY, "
    "album_id TEXT, "
    "photographer_id TEXT, "
    "is_self_creation INTEGER, "
    "client_name TEXT, "
    "function_date TEXT, "
    "function_type INTEGER, "
    "music_id TEXT, "
    "total_files INTEGER, "
    "status TEXT DEFAULT 'pending')";

// The ids rise in insertion order, so an album's rows run front cover, back cover, then the inner
// sheets in the page's order.
constexpr const char* kCreateFiles =
    "CREATE TABLE IF NOT EXISTS qr_upload_files ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "session_id TEXT REFERENCES qr_upload_sessions(session_id), "
    "file_type TEXT, "
    "file_path TEXT, "
    "s3_key TEXT, "
    "is_uploaded INTEGER DEFAULT 0)";

}  // namespace

Result<sql::Connection> open_qr_db(const std::optional<std::filesystem::path>& app_data_dir) {
  if (!app_data_dir) return fail("Failed to get app data dir: no application-data folder is known");
  std::error_code ec;
  // A folder that already exists is not an error. The error_code form reports failure through ec
  // instead of throwing.
  std::filesystem::create_directories(*app_data_dir, ec);
  if (ec) return fail("Failed to create directory: " + ec.message());
  auto connection = sql::Connection::open(*app_data_dir / base::kDatabaseFileName, kBusyWait);
  if (!connection) return fail("Failed to open database: " + connection.error());
  if (auto made = connection->exec(kCreateSessions); !made)
    return fail("Failed to create sessions table: " + made.error());
  // Sessions of the first form lack album_id; on any other table this fails
  // because the column exists, which is the expected outcome.
  (void)connection->exec("ALTER TABLE qr_upload_sessions ADD COLUMN album_id TEXT");
  if (auto made = connection->exec(kCreateFiles); !made) return fail("Failed to create files table: " + made.error());
  return connection;
}

}  // namespace pelnara::qr_album
