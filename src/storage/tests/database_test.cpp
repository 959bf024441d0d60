/*
 * Runs open_database and the guard from Database::lock against real SQLite files, each test in its
 * own TempDir. A test writes through the guard, then reads back either on the same connection or
 * through query_raw, whose separate connection sees only committed rows. The whole Database shares
 * one connection, so a guard stands for both the lock and any transaction begun on it, and
 * releasing it with a transaction open rolls that back. Helpers that lock for themselves are
 * therefore called after the test's own guard has gone out of scope.
 */
#include "storage/database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "storage/tests/sandbox.hpp"

namespace orvane {
namespace {

using orvane::testing::TempDir;

// Runs SQL on a second, independent connection to the file, as another
// process would see it.
std::vector<std::string> query_raw(const std::filesystem::path& file, const std::string& sql) {
  // Values come back flattened, row after row: two rows of two columns would give four strings in
  // sequence. The open is checked with EXPECT because ASSERT needs a function that returns void.
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  std::vector<std::string> out;
  sqlite3_exec(
      db, sql.c_str(),
      [](void* rows, int n, char** values, char**) {
        // The lambda captures nothing, so that it converts to the C callback type; the output
        // vector travels through the void pointer instead.
        auto* v = static_cast<std::vector<std::string>*>(rows);
        // SQLite passes a null pointer for an SQL NULL, and building a std::string from null is
        // undefined, hence the "NULL" text.
        for (int i = 0; i < n; ++i) v->push_back(values[i] ? values[i] : "NULL");
        // Any value other than 0 would make sqlite3_exec stop at this row and report an abort.
        return 0;
      },
      &out, nullptr);
  sqlite3_close(db);
  return out;
}

// Prepares a file before open_database sees it. A failed ASSERT here leaves only this helper, and
// the calling test goes on.
void exec_raw(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
  // SQLite allocates the message, so it must be released with sqlite3_free, which accepts the null
  // left by a successful run.
  sqlite3_free(err);
  sqlite3_close(db);
}

// Takes its own guard, so callers must not hold one. The statement is declared after the guard and
// is thus destroyed first, while the lock is still held. The SQL must yield one row with an
// integer in its first column.
std::int64_t count(Database& db, const std::string& sql) {
  auto guard = db.lock();
  auto stmt = guard.prepare(sql);
  EXPECT_TRUE(stmt.has_value());
  EXPECT_TRUE(*stmt->step());
  return *stmt->column_int64(0);
}

TEST(DatabaseTest, FirstOpenCreatesTheSchemaAndSecondOpenAcceptsIt) {
  TempDir dir;
  auto file = dir / "orvane.db";
  {
    auto db = open_database(file);
    ASSERT_TRUE(db.has_value()) << db.error().message;
  }
  // Rows of sqlite_master ordered by rowid come in creation order, so the expected list fixes the
  // order as well as the names.
  EXPECT_EQ(
      query_raw(file, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
      (std::vector<std::string>{"profile_groups", "profiles", "favorites", "recents", "settings"}));
  EXPECT_EQ(query_raw(file, "PRAGMA user_version"), std::vector<std::string>{"1"});
  // WAL mode is stored in the file, so an outside connection can read it. The foreign_keys setting
  // belongs to one connection, which is why it is asked below through the Database itself.
  EXPECT_EQ(query_raw(file, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});

  auto again = open_database(file);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(count(**again, "PRAGMA foreign_keys"), 1);
}

// Profiles and history are the user's alone, whatever the umask says.
TEST(DatabaseTest, TheFilesAreCreatedForTheOwnerOnly) {
  TempDir dir;
  auto file = dir / "orvane.db";
  // Under umask 022 a file requested with SQLite's usual mode 0644 would stay readable by
  // everyone, so 0600 proves that the code narrows it. The umask is process-wide and is put back
  // before the first assertion can return.
  mode_t previous = ::umask(022);
  auto db = open_database(file);
  ::umask(previous);
  ASSERT_TRUE(db.has_value()) << db.error().message;
  {
    // A write makes the -wal and -shm files exist. The database stays open until they are
    // examined, because closing the last connection normally deletes both.
    auto guard = (*db)->lock();
    ASSERT_TRUE(guard.execute("INSERT INTO settings (key, value) VALUES ('k', '{}')"));
  }
  for (const char* name : {"orvane.db", "orvane.db-wal", "orvane.db-shm"}) {
    struct stat info {};
    ASSERT_EQ(::stat((dir / name).c_str(), &info), 0) << name;
    // The mask drops the file type bits and leaves only the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }
}

// Another process writing at the same moment makes a write wait for its
// lock, not fail at once.
TEST(DatabaseTest, AWriteWaitsForAnotherConnectionsLock) {
  TempDir dir;
  auto file = dir / "orvane.db";
  auto db = open_database(file);
  ASSERT_TRUE(db.has_value()) << db.error().message;

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, so the lock is surely held before the thread
  // starts and the guarded write begins.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO settings (key, value) VALUES ('k', '{}');", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  std::thread holder([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  });
  {
    auto guard = (*db)->lock();
    // An UPDATE that matches no row also succeeds, so this result alone is not enough. Row 'k'
    // becomes visible only after the other connection commits, and the final query shows that the
    // update found it.
    auto written = guard.execute("UPDATE settings SET value = '{\"a\":1}' WHERE key = 'k'");
    EXPECT_TRUE(written.has_value()) << written.error().detail.value_or("");
  }
  // The thread uses the raw connection, so it has to finish before that connection is closed.
  holder.join();
  sqlite3_close(other);
  EXPECT_EQ(query_raw(file, "SELECT value FROM settings"), std::vector<std::string>{"{\"a\":1}"});
}

TEST(DatabaseTest, TheMigrationIsLoggedOnlyWhenItRuns) {
  TempDir dir;
  auto file = dir / "orvane.db";
  // Both passes open the same file: the first moves it to version 1, the second finds nothing to
  // apply and must not log.
  for (bool first : {true, false}) {
    SCOPED_TRACE(first ? "first start" : "second start");
    ::testing::internal::CaptureStdout();
    auto db = open_database(file);
    std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(db.has_value());
    bool logged = log.find("orvane_lib::storage::db") != std::string::npos &&
                  log.find("applied database migration") != std::string::npos &&
                  log.find("version=1") != std::string::npos;
    EXPECT_EQ(logged, first) << log;
  }
}

TEST(DatabaseTest, RefusesAFileFromANewerVersionWithoutTouchingIt) {
  TempDir dir;
  auto file = dir / "orvane.db";
  // Version 2 is one above the version 1 that a fresh database gets. The foreign table makes any
  // schema change visible afterwards.
  exec_raw(file, "CREATE TABLE other (x); PRAGMA user_version = 2;");
  auto db = open_database(file);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().code, ErrorCode::UnsupportedVersion);
  EXPECT_EQ(
      db.error().message,
      "The local database was created by a newer version of Orvane. Update Orvane to open it.");
  EXPECT_EQ(query_raw(file, "PRAGMA user_version"), std::vector<std::string>{"2"});
  EXPECT_EQ(query_raw(file, "SELECT name FROM sqlite_master WHERE type = 'table'"),
            std::vector<std::string>{"other"});
}

TEST(DatabaseTest, AFailedMigrationRollsBackAndKeepsVersionZero) {
  TempDir dir;
  auto file = dir / "orvane.db";
  // The existing favorites table collides with the schema, while user_version is still 0, so the
  // migration starts and cannot finish. Tables it made before the failure must be gone again,
  // which the last query checks.
  exec_raw(file, "CREATE TABLE favorites (x);");
  auto db = open_database(file);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().code, ErrorCode::Database);
  EXPECT_EQ(db.error().message, "Local database error.");
  EXPECT_EQ(query_raw(file, "PRAGMA user_version"), std::vector<std::string>{"0"});
  EXPECT_EQ(query_raw(file, "SELECT name FROM sqlite_master WHERE type = 'table'"),
            std::vector<std::string>{"favorites"});
}

TEST(DatabaseTest, AFileThatCannotBeCreatedIsReported) {
  TempDir dir;
  // SQLite creates a missing file but not a missing folder, so the open itself fails.
  auto db = open_database(dir / "missing-folder" / "orvane.db");
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().code, ErrorCode::Database);
  EXPECT_EQ(db.error().message, "Could not open the Orvane database.");
  EXPECT_TRUE(db.error().detail.has_value());
}

TEST(DatabaseTest, ForeignKeysAreEnforcedAndCascade) {
  TempDir dir;
  auto db = *open_database(dir / "orvane.db");
  auto guard = db->lock();
  auto orphan = guard.execute(
      "INSERT INTO favorites (id, profile_id, bucket, prefix, created_at) "
      "VALUES ('f', 'missing', 'b', '', 't')");
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().code, ErrorCode::Database);

  // All four statements run in one call. Deleting profile 'p' must take its favorite and its
  // recent entry along, so the two counts add up to 0.
  ASSERT_TRUE(
      guard.execute("INSERT INTO profiles VALUES ('p', '{}', 't');"
                    "INSERT INTO favorites (id, profile_id, bucket, prefix, created_at) VALUES "
                    "('f', 'p', 'b', '', 't');"
                    "INSERT INTO recents VALUES ('p', 'b', '', 't');"
                    "DELETE FROM profiles WHERE id = 'p';"));
  auto stmt =
      *guard.prepare("SELECT (SELECT count(*) FROM favorites) + (SELECT count(*) FROM recents)");
  ASSERT_TRUE(*stmt.step());
  EXPECT_EQ(*stmt.column_int64(0), 0);
}

// A holder that fails between BEGIN and COMMIT must not leave the
// transaction open: later writes would join it and vanish when the process
// ends without a COMMIT.
TEST(DatabaseTest, ATransactionLeftOpenByAFailedHolderDoesNotSwallowLaterWrites) {
  TempDir dir;
  auto file = dir / "orvane.db";
  {
    auto db = *open_database(file);
    try {
      auto guard = db->lock();
      ASSERT_TRUE(guard.begin());
      ASSERT_TRUE(guard.execute("INSERT INTO settings VALUES ('abandoned', '1')"));
      // Unwinding destroys the guard before the handler is entered, and that destruction is what
      // has to roll back the open transaction.
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    {
      auto guard = db->lock();
      EXPECT_FALSE(guard.in_transaction());
      ASSERT_TRUE(guard.execute("INSERT INTO settings VALUES ('later', '2')"));
    }
    // Another connection sees the later write at once: it was committed.
    EXPECT_EQ(query_raw(file, "SELECT key FROM settings"), std::vector<std::string>{"later"});
  }
  // Asked again once the database is closed, since a write caught in an open transaction would be
  // lost at that point.
  EXPECT_EQ(query_raw(file, "SELECT key FROM settings"), std::vector<std::string>{"later"});
}

TEST(DatabaseTest, AnEarlyReturnInsideATransactionIsRolledBack) {
  TempDir dir;
  auto db = *open_database(dir / "orvane.db");
  // The second insert fails, TRY_VOID returns its error and commit is never reached. The guard
  // dies with the lambda, which undoes the first insert too and leaves the lock free for count.
  auto holder = [&]() -> Result<void> {
    auto guard = db->lock();
    TRY_VOID(guard.begin());
    TRY_VOID(guard.execute("INSERT INTO settings VALUES ('a', '1')"));
    TRY_VOID(guard.execute("INSERT INTO settings VALUES ('a', '2')"));  // primary key: fails
    return guard.commit();
  };
  EXPECT_FALSE(holder().has_value());
  EXPECT_EQ(count(*db, "SELECT count(*) FROM settings"), 0);
}

TEST(DatabaseTest, ThreadsShareTheOneConnectionThroughTheLock) {
  TempDir dir;
  auto db = *open_database(dir / "orvane.db");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&db, t] {
      for (int i = 0; i < 50; ++i) {
        // The guard is held from begin to commit; otherwise statements of other threads would land
        // in this thread's transaction on the shared connection.
        auto guard = db->lock();
        ASSERT_TRUE(guard.begin());
        auto stmt = *guard.prepare("INSERT INTO settings (key, value) VALUES (?1, ?2)");
        // Thread and loop number together, such as "3/17", keep every key unique, so no insert can
        // fail on the primary key.
        ASSERT_TRUE(stmt.bind_text(1, std::to_string(t) + "/" + std::to_string(i)));
        ASSERT_TRUE(stmt.bind_text(2, "v"));
        ASSERT_TRUE(stmt.run());
        if (i % 5 == 0) continue;  // leaves the transaction open: rolled back on release
        ASSERT_TRUE(guard.commit());
      }
    });
  }
  for (auto& t : threads) t.join();
  // Of i = 0 to 49, the ten multiples of 5 are rolled back, which leaves 40 rows for each of the 8
  // threads, 320 in all.
  EXPECT_EQ(count(*db, "SELECT count(*) FROM settings"), 8 * 40);
}

TEST(DatabaseTest, ColumnOfTheWrongTypeIsADatabaseError) {
  TempDir dir;
  auto db = *open_database(dir / "orvane.db");
  auto guard = db->lock();
  // The table accepts a blob in this column, so the type has to be checked on reading: column_text
  // reports an error and does not convert.
  ASSERT_TRUE(guard.execute("INSERT INTO settings VALUES ('app', x'7b7d')"));
  auto stmt = *guard.prepare("SELECT value FROM settings");
  ASSERT_TRUE(*stmt.step());
  auto text = stmt.column_text(0);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().code, ErrorCode::Database);
  EXPECT_EQ(text.error().message, "Local database error.");
}

}  // namespace
}  // namespace orvane
