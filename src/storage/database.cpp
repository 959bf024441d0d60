/*
 * Opens the program's SQLite file, sets up the connection, creates the schema, and wraps later use
 * in a lock holder and prepared statements. open_database must finish its connection settings
 * before migrate_schema runs, since the migration already takes the lock through a Guard like any
 * later caller. From then on a caller locks, prepares, binds, steps and reads columns, and SQLite
 * failures come back as a Result error. The Guards share one connection, so a transaction left
 * open by one holder is rolled back before the next can join it.
 */
#include "storage/database.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "lib/log.hpp"

namespace orvane {
namespace {

constexpr std::string_view kLogTarget = "orvane_lib::storage::db";

// Runs only on a file below version 1, so editing this text does not alter databases that already
// exist. The prefix column is NOT NULL with '' as its default because SQLite treats NULLs as
// distinct in a UNIQUE constraint, which would admit the same bucket twice for one profile.
constexpr std::string_view kSchemaV1 =
    "CREATE TABLE profile_groups (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  name TEXT NOT NULL,\n"
    "  sort_order INTEGER NOT NULL DEFAULT 0,\n"
    "  collapsed INTEGER NOT NULL DEFAULT 0\n"
    ");\n"
    "CREATE TABLE profiles (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  data TEXT NOT NULL,\n"
    "  updated_at TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE favorites (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  profile_id TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,\n"
    "  bucket TEXT NOT NULL,\n"
    "  prefix TEXT NOT NULL DEFAULT '',\n"
    "  label TEXT,\n"
    "  created_at TEXT NOT NULL,\n"
    "  UNIQUE (profile_id, bucket, prefix)\n"
    ");\n"
    "CREATE TABLE recents (\n"
    "  profile_id TEXT NOT NULL REFERENCES profiles(id) ON DELETE CASCADE,\n"
    "  bucket TEXT NOT NULL,\n"
    "  prefix TEXT NOT NULL DEFAULT '',\n"
    "  visited_at TEXT NOT NULL,\n"
    "  PRIMARY KEY (profile_id, bucket, prefix)\n"
    ");\n"
    "CREATE TABLE settings (\n"
    "  key TEXT PRIMARY KEY,\n"
    "  value TEXT NOT NULL\n"
    ");\n";

// The connection's own text for its most recent failure.
AppError sqlite_error(sqlite3* db) {
  return app_error_from_sqlite(db != nullptr ? sqlite3_errmsg(db) : "out of memory");
}

// Prefers the connection's detailed message, but only while its last recorded code is still `rc`;
// otherwise that message may describe another call, and the generic text for `rc` is used.
AppError sqlite_error(sqlite3* db, int rc) {
  if (db != nullptr && sqlite3_extended_errcode(db) == rc) return sqlite_error(db);
  return app_error_from_sqlite(sqlite3_errstr(rc));
}

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// Copies the SQL because sqlite3_exec needs a terminating NUL, which a string_view does not
// promise. Statements run in order up to the first failure, and outside a transaction the earlier
// ones stay applied.
Result<void> exec(sqlite3* db, std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // The message belongs to SQLite's allocator, so it is copied before being freed.
    std::string detail = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return fail(app_error_from_sqlite(detail));
  }
  return {};
}

}  // namespace

// The source is left with a null statement, which sqlite3_finalize accepts as a no-op, so the
// compiled statement is finalized once.
Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

AppError Statement::error() const { return sqlite_error(db_); }

Result<void> Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's text may go away before
  // step() runs.
  if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK) {
    return fail(error());
  }
  return {};
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return fail(error());
  return {};
}

Result<void> Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return fail(error());
  return {};
}

Result<void> Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, *value) : bind_null(index);
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite_error(db_, rc));
}

Result<void> Statement::run() {
  // TRY leaves run() with the error on the first failing step; otherwise the loop ends when step()
  // reports false.
  while (TRY(step())) {
  }
  return {};
}

Result<std::string> Statement::column_text(int index) const {
  // The type is checked before the value is read, because sqlite3_column_text would silently turn
  // an integer 7 into "7".
  int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_TEXT) {
    return fail(app_error_from_sqlite(fmt::format("Invalid column type {} at index: {}, name: {}",
                                                  type_name(type), index,
                                                  sqlite3_column_name(stmt_, index))));
  }
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  // The byte count is asked for after the text pointer, once the value is in UTF-8 form, and it
  // keeps any NUL inside the text.
  return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

Result<std::optional<std::string>> Statement::column_optional_text(int index) const {
  // Only NULL becomes none; an integer or blob still fails in column_text.
  if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::optional<std::string>();
  return std::optional<std::string>(TRY(column_text(index)));
}

Result<std::int64_t> Statement::column_int64(int index) const {
  int type = sqlite3_column_type(stmt_, index);
  // Without this check SQLite would convert, reading the text "abc" as 0.
  if (type != SQLITE_INTEGER) {
    return fail(app_error_from_sqlite(fmt::format("Invalid column type {} at index: {}, name: {}",
                                                  type_name(type), index,
                                                  sqlite3_column_name(stmt_, index))));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Database::Guard::Guard(Database& db) : db_(db), lock_(db.mutex_) {
  // A transaction can only be open here if a holder escaped the release
  // path (it cannot with a Guard); checking again costs nothing.
  db_.roll_back_abandoned_transaction();
}

// The body runs before the lock_ member is destroyed, so the rollback still happens under the
// mutex.
Database::Guard::~Guard() { db_.roll_back_abandoned_transaction(); }

Result<Statement> Database::Guard::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Passes the length because the view need not end in NUL. The null tail argument means only the
  // first statement is compiled; execute() is the one for several.
  int rc =
      sqlite3_prepare_v2(db_.handle_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(sqlite_error(db_.handle_, rc));
  }
  // Empty or comment-only SQL compiles successfully to a null statement, so it is turned into an
  // error here.
  if (stmt == nullptr) return fail(app_error_from_sqlite("the SQL text holds no statement"));
  return Statement(db_.handle_, stmt);
}

Result<void> Database::Guard::execute(std::string_view sql) { return exec(db_.handle_, sql); }

Result<void> Database::Guard::begin() { return exec(db_.handle_, "BEGIN DEFERRED"); }

Result<void> Database::Guard::commit() { return exec(db_.handle_, "COMMIT"); }

Result<void> Database::Guard::rollback() { return exec(db_.handle_, "ROLLBACK"); }

// SQLite switches autocommit off from BEGIN until the transaction ends, so 0 means one is open.
bool Database::Guard::in_transaction() const { return sqlite3_get_autocommit(db_.handle_) == 0; }

// Rows removed by a foreign key cascade are not counted: deleting one profile that has three
// favorites gives 1.
std::int64_t Database::Guard::changes() const { return sqlite3_changes64(db_.handle_); }

Database::~Database() { sqlite3_close_v2(handle_); }

// SQLite calls this once per changed row, inside the step that changes it; an update of two
// profiles moves the counter from 5 to 7. The "main" test leaves out a temporary table of the same
// name.
void Database::on_row_change(void* self, int, const char* database, const char* table, std::int64_t) {
  if (std::string_view(database) != "main" || std::string_view(table) != "profiles") return;
  static_cast<Database*>(self)->profiles_version_.fetch_add(1, std::memory_order_acq_rel);
}

Database::Guard Database::lock() { return Guard(*this); }

// Requires mutex_ to be held, as it is in both callers, the Guard's constructor and destructor.
void Database::roll_back_abandoned_transaction() {
  if (sqlite3_get_autocommit(handle_) != 0) return;
  log::warn(kLogTarget, "rolling back a transaction its holder left open");
  // Ignore: ROLLBACK only fails when no transaction is open any more.
  (void)exec(handle_, "ROLLBACK");
}

Result<std::shared_ptr<Database>> open_database(const std::filesystem::path& path) {
  const std::string& native = path.native();
  // c_str() would end at the first NUL, so SQLite would open a different, shorter path.
  if (native.find('\0') != std::string::npos) {
    return fail(AppError::full(ErrorCode::Database, "Could not open the Orvane database.",
                               "path contains a NUL character", false));
  }
  // The database holds the user's profiles and history: a new file is
  // created for the owner alone (0600, whatever the umask); SQLite gives its
  // -wal and -shm files the database file's permissions. A failure here is
  // left to sqlite3_open_v2, which reports it.
  if (int fd = ::open(native.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) ::close(fd);
  sqlite3* raw = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, which leaves Database::mutex_ as the
  // thing that keeps two threads from using it at once.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
              SQLITE_OPEN_EXRESCODE;
  int rc = sqlite3_open_v2(native.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle; its message must be copied before the close,
    // and the handle must be closed all the same.
    std::string detail = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close_v2(raw);
    return fail(
        AppError::full(ErrorCode::Database, "Could not open the Orvane database.", detail, false));
  }
  // From here the Database owns the handle and closes it on every failure.
  std::shared_ptr<Database> db(new Database(raw));
  // sqlite_error compares a returned code with the extended one, so both must be extended: a plain
  // 19 would not match 2067 for a unique violation, and the detailed message would be lost.
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);
  // The hook keeps the bare Database address, which stays valid because a Database can be neither
  // copied nor moved and closes the handle when destroyed.
  sqlite3_update_hook(
      raw,
      [](void* self, int op, const char* database, const char* table, sqlite3_int64 rowid) {
        Database::on_row_change(self, op, database, table, rowid);
      },
      db.get());

  // Each PRAGMA returns a row (journal_mode answers the new mode), which is ignored.
  TRY_VOID(exec(raw, "PRAGMA journal_mode = 'WAL'"));
  // SQLite applies this per connection and ignores it inside a transaction, so it is set on each
  // open and before the migration begins. The ON DELETE CASCADE clauses depend on it.
  TRY_VOID(exec(raw, "PRAGMA foreign_keys = 'ON'"));
  TRY_VOID(exec(raw, "PRAGMA synchronous = 'NORMAL'"));
  if (sqlite3_busy_timeout(raw, 5000) != SQLITE_OK) return fail(sqlite_error(raw));

  // No Guard may be held here: migrate_schema locks the same non-recursive mutex.
  TRY_VOID(migrate_schema(*db));
  return db;
}

Result<void> migrate_schema(Database& db) {
  auto guard = db.lock();
  std::int64_t version = 0;
  {
    // The inner block finalizes this query before the transaction begins. A newly created file
    // answers 0 and so goes on to the migration.
    auto stmt = TRY(guard.prepare("PRAGMA user_version"));
    if (!TRY(stmt.step()))
      return fail(app_error_from_sqlite("PRAGMA user_version returned no row"));
    version = TRY(stmt.column_int64(0));
  }
  if (version > kSchemaVersion) {
    return fail(AppError::make(
        ErrorCode::UnsupportedVersion,
        "The local database was created by a newer version of Orvane. Update Orvane to open it."));
  }
  if (version == kSchemaVersion) return {};

  TRY_VOID(guard.begin());
  // The tables and the version number commit together, so an interrupted run leaves the old
  // version and no tables, and the next start can repeat it. The lambda gathers each early return
  // in one place for the rollback below.
  auto migrate = [&]() -> Result<void> {
    TRY_VOID(guard.execute(kSchemaV1));
    TRY_VOID(guard.execute(fmt::format("PRAGMA user_version = {}", kSchemaVersion)));
    return guard.commit();
  };
  if (auto done = migrate(); !done) {
    // Ignore: the rollback fails only when SQLite already ended the transaction.
    if (guard.in_transaction()) (void)guard.rollback();
    return done;
  }
  log::info(kLogTarget, "applied database migration", {{"version", "1"}});
  return {};
}

}  // namespace orvane
