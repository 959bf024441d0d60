// The local SQLite database: one connection per process behind one mutex,
// opened, configured and migrated to schema version 1 by open_database().
//
// Thread-safety: every use of the connection goes through Database::lock(),
// which yields a Guard; a Guard and the Statements it prepared belong to the
// thread that holds them. The lock is held only for the statements of one
// operation or one transaction, never across a network call or a wait.
//
// A holder that leaves a transaction open (it returned early or threw between
// BEGIN and COMMIT) does not poison the connection: the Guard rolls the
// transaction back when it is released, so later writers are not swallowed
// into a transaction that nobody will commit.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace orvane {

// The file name of the database inside the roaming data folder.
inline constexpr std::string_view kDatabaseFileName = "orvane.db";
// The only schema version this program knows.
inline constexpr std::int64_t kSchemaVersion = 1;

// One prepared statement. Compiled on every use (there is no statement
// cache). REQUIRES: it is destroyed before the Guard that prepared it.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds parameter ?index (1-based). Errors: Database.
  [[nodiscard]] Result<void> bind_text(int index, std::string_view value);
  [[nodiscard]] Result<void> bind_int64(int index, std::int64_t value);
  [[nodiscard]] Result<void> bind_null(int index);
  // Text, or NULL when none.
  [[nodiscard]] Result<void> bind_optional_text(int index, const std::optional<std::string>& value);

  // Runs one step: true when a row is ready, false when the statement is done.
  // Errors: Database (also a constraint violation).
  [[nodiscard]] Result<bool> step();
  // Steps until done, ignoring rows. Errors: Database.
  [[nodiscard]] Result<void> run();

  // Column readers of the current row (0-based). A column whose stored type
  // is not the one asked for is a Database error: "Invalid column type ...".
  [[nodiscard]] Result<std::string> column_text(int index) const;
  [[nodiscard]] Result<std::optional<std::string>> column_optional_text(int index) const;
  [[nodiscard]] Result<std::int64_t> column_int64(int index) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  AppError error() const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Database {
 public:
  // Exclusive use of the connection while it lives.
  class Guard {
   public:
    Guard(Guard&&) = delete;
    Guard& operator=(Guard&&) = delete;
    // Rolls back a transaction the holder left open, then unlocks.
    ~Guard();

    // Compiles one SQL statement. Errors: Database.
    [[nodiscard]] Result<Statement> prepare(std::string_view sql);
    // Runs one or more statements without parameters. Errors: Database.
    [[nodiscard]] Result<void> execute(std::string_view sql);

    // BEGIN / COMMIT / ROLLBACK. A failed COMMIT leaves the transaction to
    // the Guard's release, which rolls it back. Errors: Database.
    [[nodiscard]] Result<void> begin();
    [[nodiscard]] Result<void> commit();
    [[nodiscard]] Result<void> rollback();
    // True while a transaction is open on the connection.
    bool in_transaction() const;

    // Rows changed by the most recent INSERT, UPDATE or DELETE.
    std::int64_t changes() const;

   private:
    friend class Database;
    explicit Guard(Database& db);
    Database& db_;
    std::unique_lock<std::mutex> lock_;
  };

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Waits for the connection and returns exclusive use of it.
  [[nodiscard]] Guard lock();

  // A counter that moves on every row inserted into, updated in or deleted
  // from the profiles table through this connection, by any statement,
  // committed or later rolled back (a change undone moves it too). Read
  // under the lock beside a profile row, it says whether that row may have
  // changed since: an equal value later means no profile was written in
  // between. Lock-free; may be read from any thread. Rows removed by
  // "DELETE FROM profiles" without a WHERE clause are not seen (SQLite's
  // truncate shortcut calls no hook): delete profiles by id.
  std::uint64_t profiles_version() const { return profiles_version_.load(std::memory_order_acquire); }

 private:
  friend Result<std::shared_ptr<Database>> open_database(const std::filesystem::path& path);
  explicit Database(sqlite3* handle) : handle_(handle) {}
  void roll_back_abandoned_transaction();

  static void on_row_change(void* self, int op, const char* database, const char* table, std::int64_t rowid);

  std::mutex mutex_;
  sqlite3* handle_;  // guarded by mutex_
  std::atomic<std::uint64_t> profiles_version_{0};
};

// Opens (creating when missing) the database file at `path` with WAL
// journal, enforced foreign keys, synchronous NORMAL and a 5 s busy timeout,
// and migrates it to schema version 1. Called once at start-up.
// Errors: Database "Could not open the Orvane database." (the file cannot be
// opened or created), Database "Local database error." (a connection setting
// or the migration failed), UnsupportedVersion (a newer program made the
// file). The connection is closed on every failure.
[[nodiscard]] Result<std::shared_ptr<Database>> open_database(const std::filesystem::path& path);

// Brings a new file (user_version 0 or negative) to version 1 inside one
// transaction, accepts version 1 and refuses a newer one without writing.
// Called by open_database; takes the lock itself.
[[nodiscard]] Result<void> migrate_schema(Database& db);

}  // namespace orvane
