/*
 * Wraps SQLite connections, statements and transactions in owning types that report failures as
 * results. A connection is opened with its own busy handler, prepares statements or executes SQL
 * text directly, and must outlive the statements and transactions made from it. Values are bound
 * before stepping, and a statement yields rows until it is done. The write helper at the end
 * chains prepare, bind and run, then returns the number of changed rows.
 */
#include "pelnara/base/sqlite.hpp"

#include <mutex>
#include <thread>

#include <sqlite3.h>

#include "pelnara/base/result.hpp"

namespace pelnara::base::sqlite {

// How long the statements of one connection wait for another's lock.
struct BusyWait {
  std::chrono::milliseconds limit;
  std::chrono::steady_clock::time_point started;
};

namespace {
// SQLite leaves the handle null only when it couldn't allocate one, so there is no message to ask
// for.
std::string error_of(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// SQLite's memory statistics take one process-wide mutex on every
// allocation, which serialises connections of different threads. Turned off
// before SQLite initialises (a later call is refused and changes nothing).
void configure_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_initialize();
  });
}

// SQLite's own busy handler backs off up to 100 ms between tries, while a
// write holds the lock for well under a millisecond: a writer queued behind
// others would sleep long after the lock is free. This one retries at a short
// fixed interval until the limit has passed.
constexpr auto kBusyRetryInterval = std::chrono::microseconds(500);

int wait_while_busy(void* state, int tries) {
  auto& wait = *static_cast<BusyWait*>(state);
  auto now = std::chrono::steady_clock::now();
  // SQLite counts tries from 0 for each new lock wait, so the limit applies afresh to every wait.
  // Returning 0 gives up with a busy error and 1 tries again; a limit of 0 gives up at once.
  if (tries == 0) wait.started = now;
  if (now - wait.started >= wait.limit) return 0;
  // The last sleep is cut to the time left: with a 2 ms limit and 1.8 ms gone, it asks for 0.2 ms.
  std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
      kBusyRetryInterval, wait.limit - (now - wait.started)));
  return 1;
}
}  // namespace

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
  // Leaves the source with a null statement, which sqlite3_finalize accepts as a no-op.
  other.stmt_ = nullptr;
}
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}
Statement::~Statement() { sqlite3_finalize(stmt_); }

Result<void> Statement::bind(int index, const Value& value) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::nullptr_t>(value)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (auto* i = std::get_if<std::int64_t>(&value)) {
    rc = sqlite3_bind_int64(stmt_, index, *i);
  } else if (auto* d = std::get_if<double>(&value)) {
    rc = sqlite3_bind_double(stmt_, index, *d);
  } else if (auto* s = std::get_if<std::string>(&value)) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the value may be gone by
    // the time the statement is stepped.
    rc = sqlite3_bind_text64(stmt_, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else if (auto* b = std::get_if<Blob>(&value)) {
    rc = sqlite3_bind_blob64(stmt_, index, b->bytes.data(), b->bytes.size(), SQLITE_TRANSIENT);
  }
  if (rc != SQLITE_OK) return fail(error_of(db_));
  return {};
}

Result<void> Statement::bind_all(const std::vector<Value>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQL parameters are numbered from 1.
    if (auto r = bind(static_cast<int>(i + 1), values[i]); !r) return r;
  }
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(error_of(db_));
}

Result<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return fail(r.error());
    // Any rows produced on the way are discarded.
    if (!*r) return {};
  }
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? name : "";
}

Value Statement::column(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return std::int64_t{sqlite3_column_int64(stmt_, index)};
    case SQLITE_FLOAT: return sqlite3_column_double(stmt_, index);
    case SQLITE_TEXT: {
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
      // The length is asked for after the text, since fetching the text may convert it and change
      // its size. Using the byte count keeps embedded NULs.
      return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
    }
    case SQLITE_BLOB: {
      auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
      // An empty blob comes back as a null pointer, which a string can't be built from, hence the
      // substitute.
      return Blob{std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)))};
    }
    default: return nullptr;
  }
}

Result<Connection> Connection::open(const std::filesystem::path& file, std::chrono::milliseconds busy_timeout) {
  configure_once();
  sqlite3* db = nullptr;
  // NOMUTEX removes SQLite's per-connection locking: one connection must not be used by two
  // threads at the same time.
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string error = error_of(db);
    // A failed open can still return a handle that needs closing; its message is copied first.
    sqlite3_close(db);
    return fail(error);
  }
  sqlite3_extended_result_codes(db, 0);
  // Allocated on the heap because SQLite keeps this raw pointer, which has to stay valid when the
  // Connection is moved.
  auto wait = std::make_unique<BusyWait>(BusyWait{busy_timeout, {}});
  sqlite3_busy_handler(db, wait_while_busy, wait.get());
  return Connection(db, std::move(wait));
}

Connection::Connection(sqlite3* db, std::unique_ptr<BusyWait> busy_wait)
    : db_(db), busy_wait_(std::move(busy_wait)) {}

Connection::Connection(Connection&& other) noexcept : db_(other.db_), busy_wait_(std::move(other.busy_wait_)) {
  other.db_ = nullptr;
}
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Closed before busy_wait_ is replaced, so the handler's state outlives the handle that points
    // to it.
    sqlite3_close(db_);
    db_ = other.db_;
    busy_wait_ = std::move(other.busy_wait_);
    other.db_ = nullptr;
  }
  return *this;
}
// Statements have to be destroyed first: sqlite3_close refuses to close while one is still
// unfinalized.
Connection::~Connection() { sqlite3_close(db_); }

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The explicit length means the view needn't end in a NUL. Only the first statement of the text
  // is compiled, as the tail is not requested.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(error_of(db_));
  }
  return Statement(db_, stmt);
}

Result<void> Connection::exec(const std::string& sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string error = message ? message : error_of(db_);
    // The message was allocated by SQLite and must be released with its own function, after the
    // copy above.
    sqlite3_free(message);
    return fail(error);
  }
  return {};
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

ImmediateTransaction::ImmediateTransaction(Connection& connection)
    : connection_(connection), begun_(connection.exec("BEGIN IMMEDIATE")) {
  // IMMEDIATE takes the write lock here, so waiting for other writers happens before any work is
  // done. If that fails, nothing is open and commit() refuses.
  open_ = begun_.has_value();
}

ImmediateTransaction::~ImmediateTransaction() {
  if (open_) (void)connection_.exec("ROLLBACK");
}

Result<void> ImmediateTransaction::commit() {
  if (!open_) return fail("no open transaction");
  auto r = connection_.exec("COMMIT");
  // After a failed commit the flag stays set, so the destructor still rolls back.
  if (r) open_ = false;
  return r;
}

Result<std::int64_t> run(Connection& connection, std::string_view sql, const std::vector<Value>& values) {
  auto statement = connection.prepare(sql);
  if (!statement) return fail(statement.error());
  if (auto bound = statement->bind_all(values); !bound) return fail(bound.error());
  if (auto ran = statement->run(); !ran) return fail(ran.error());
  // SQLite keeps this count from the latest INSERT, UPDATE or DELETE, so after any other kind of
  // statement it doesn't describe the one just run.
  return connection.changes();
}

}  // namespace pelnara::base::sqlite
