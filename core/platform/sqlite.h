// Thin RAII layer over SQLite: connections, prepared statements with typed
// binding and column reads, and a 16-entry prepared-statement cache. Every
// failure is a SqliteError carrying SQLite's own message and result codes.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error/result.h"

namespace quorbindb::sqlite {

inline constexpr int kDefaultOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
inline constexpr size_t kStatementCacheCapacity = 16;

struct StatementDeleter {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

class Connection;

// A prepared statement. Bind parameters are 1-based, columns 0-based.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, StatementHandle stmt) : db_(db), stmt_(std::move(stmt)) {}
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;
  virtual ~Statement() = default;

  // Binding. Each returns a failure only when SQLite refuses the bind.
  Status bind_null(int index);
  Status bind_int64(int index, int64_t value);
  Status bind_double(int index, double value);
  Status bind_text(int index, std::string_view value);
  Status bind_blob(int index, std::span<const uint8_t> value);
  // A pointer only a function that asks for the same `type` can read (SQL
  // itself sees NULL). The caller keeps it alive while the statement runs.
  Status bind_pointer(int index, void* pointer, const char* type);
  // Overloads so a call site reads like the SQL: bind(1, rid), bind(2, 0.5) ...
  Status bind(int index, std::nullptr_t) { return bind_null(index); }
  Status bind(int index, int value) { return bind_int64(index, value); }
  Status bind(int index, int64_t value) { return bind_int64(index, value); }
  Status bind(int index, uint32_t value) { return bind_int64(index, value); }
  Status bind(int index, bool value) { return bind_int64(index, value ? 1 : 0); }
  Status bind(int index, double value) { return bind_double(index, value); }
  Status bind(int index, std::string_view value) { return bind_text(index, value); }
  Status bind(int index, const std::string& value) { return bind_text(index, value); }
  Status bind(int index, const char* value) { return bind_text(index, value); }
  Status bind(int index, std::span<const uint8_t> value) { return bind_blob(index, value); }
  Status bind(int index, const std::vector<uint8_t>& value) { return bind_blob(index, value); }
  template <typename T>
  Status bind(int index, const std::optional<T>& value) {
    if (!value) return bind_null(index);
    return bind(index, *value);
  }
  // A value of one of several forms (text or bytes, say) binds as the form it holds.
  template <typename... T>
  Status bind(int index, const std::variant<T...>& value) {
    return std::visit([&](const auto& held) { return bind(index, held); }, value);
  }
  // Binds every argument in order from parameter 1.
  template <typename... Args>
  Status bind_all(const Args&... args) {
    int index = 0;
    Status status;
    ((status.ok() ? (status = bind(++index, args), 0) : 0), ...);
    return status;
  }

  // Advances one row: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Runs the statement to completion; returns the number of rows changed.
  Result<int64_t> execute();
  // Resets the statement and clears its bindings for another run.
  void reset();

  // Column reads of the current row.
  int column_count() const;
  int column_type(int col) const;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
  bool column_is_null(int col) const { return column_type(col) == SQLITE_NULL; }
  int64_t column_int64(int col) const;
  double column_double(int col) const;
  std::string column_text(int col) const;
  std::optional<std::string> column_optional_text(int col) const;
  std::vector<uint8_t> column_blob(int col) const;
  std::optional<std::vector<uint8_t>> column_optional_blob(int col) const;
  std::string column_name(int col) const;

  // Strict typed reads: a value of another storage class is a mismatch error
  // (naming the column) instead of a silent conversion. Reals accept integers.
  Result<std::string> get_text(int col) const;
  Result<std::optional<std::string>> get_optional_text(int col) const;
  Result<double> get_real(int col) const;
  Result<std::optional<double>> get_optional_real(int col) const;
  Result<int64_t> get_int64(int col) const;
  Result<std::vector<uint8_t>> get_blob(int col) const;
  // The mismatch error for column `col` of the current row, naming the
  // storage class found there and the column.
  SqliteError type_mismatch(int col) const;

  sqlite3_stmt* raw() const { return stmt_.get(); }
  explicit operator bool() const { return static_cast<bool>(stmt_); }

 protected:
  SqliteError last_error() const;
  sqlite3* db_ = nullptr;
  StatementHandle stmt_;
  friend class Connection;
};

// A statement taken from a connection's cache; it goes back to the cache
// (reset, bindings cleared) when it is destroyed.
class CachedStatement : public Statement {
 public:
  CachedStatement(Connection* owner, std::string sql, sqlite3* db, StatementHandle stmt)
      : Statement(db, std::move(stmt)), owner_(owner), sql_(std::move(sql)) {}
  CachedStatement(CachedStatement&&) noexcept = default;
  CachedStatement& operator=(CachedStatement&&) = delete;
  ~CachedStatement() override;

 private:
  Connection* owner_ = nullptr;
  std::string sql_;
};

struct ConnectionDeleter {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

// What the commit hook of a connection knows of its open write savepoints.
// An I/O error, a full disk or an allocation failure may roll back a whole
// transaction by itself; the statements after it would then each commit on
// their own, half an operation made durable. While a write savepoint is open
// no commit but its own is let through: such a statement fails instead.
struct TransactionGuard {
  int open_savepoints = 0;
  bool committing = false;  // the outermost savepoint is committing its transaction
};

// What a connection's busy handler needs across the calls for one lock.
struct BusyWait {
  std::chrono::milliseconds budget{0};
  std::chrono::steady_clock::time_point since;
};

class Connection {
 public:
  // Opens `path` (a file, ":memory:" or a "file:" URI) with the given flags.
  static Result<Connection> open(const std::string& path, int flags = kDefaultOpenFlags);

  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  // Runs every statement of `sql` in turn (as sqlite3_exec does).
  Status execute_batch(std::string_view sql);
  // Prepares one statement, finalised when the Statement goes.
  Result<Statement> prepare(std::string_view sql);
  // Prepares through the 16-entry LRU cache: a hit reuses the compiled statement.
  Result<CachedStatement> prepare_cached(std::string_view sql);
  // Convenience: prepare, bind, run to completion; returns rows changed.
  template <typename... Args>
  Result<int64_t> execute(std::string_view sql, const Args&... args) {
    QDB_ASSIGN(Statement stmt, prepare(sql));
    QDB_TRY(stmt.bind_all(args...));
    return stmt.execute();
  }

  // Keeps the busy timeout set on the connection (PRAGMA busy_timeout) but
  // waits it out by trying the lock every millisecond. SQLite's own handler
  // backs off to one try per 100 ms: against another process that commits
  // back to back and holds the write lock nearly all the time, its few dozen
  // tries can all miss the gaps, and a writer gives up after the whole
  // timeout while the other keeps writing.
  Status poll_within_busy_timeout();

  // Finalises cached statements, then closes; the error is SQLite's refusal.
  Status close();
  // Drops every cached statement.
  void flush_statement_cache();

  int64_t last_insert_rowid() const;
  int64_t changes() const;
  bool is_autocommit() const;
  SqliteError last_error() const;
  sqlite3* raw() const { return db_.get(); }
  explicit operator bool() const { return static_cast<bool>(db_); }

 private:
  friend class CachedStatement;
  void return_to_cache(std::string sql, StatementHandle stmt);

  friend class WriteSavepoint;

  // Heap-held so the commit hook's pointer survives a move of the
  // connection; declared first so it outlives the handle's close.
  std::unique_ptr<TransactionGuard> guard_;
  // Heap-held for the busy handler's pointer, as the guard.
  std::unique_ptr<BusyWait> busy_wait_;
  std::unique_ptr<sqlite3, ConnectionDeleter> db_;
  // Most recently used first; only statements not checked out are here.
  std::list<std::pair<std::string, StatementHandle>> cache_;
};

// A savepoint that holds the write lock from its first moment. Outside a
// transaction it begins one with BEGIN IMMEDIATE and nests the savepoint in
// it: a deferred transaction that has read first meets another process's newer
// commit at its first write and fails at once with SQLITE_BUSY, without the
// busy handler. BEGIN IMMEDIATE waits out that writer under the busy timeout.
// Inside a caller's transaction it is a plain savepoint. The engine's write
// scope runs every write transaction through one of these; on their own they
// serve the steps that run before an engine exists (migrations, enabling
// encryption).
class WriteSavepoint {
 public:
  // `name` is a fixed identifier of the calling code, never outside text.
  static Result<WriteSavepoint> begin(Connection& conn, std::string name);

  WriteSavepoint(WriteSavepoint&& other) noexcept;
  WriteSavepoint& operator=(WriteSavepoint&&) = delete;
  // Undoes the work when neither release() nor rollback() finished it.
  ~WriteSavepoint();

  // Keeps the work: releases the savepoint and commits the transaction
  // begin() opened. On failure nothing is kept yet; call rollback().
  Status release();
  // Undoes everything since begin() and leaves the connection as begin()
  // found it; when the savepoint cannot be undone alone, the whole
  // transaction is rolled back. Returns the first rollback error.
  Status rollback();

 private:
  WriteSavepoint(Connection& conn, std::string name, bool began)
      : conn_(&conn), name_(std::move(name)), began_(began) {}

  void finish();

  Connection* conn_ = nullptr;
  std::string name_;
  bool began_ = false;  // this savepoint opened the transaction
  bool done_ = false;
};

// Error built from a connection's current state.
SqliteError error_from(sqlite3* db, int rc);

}  // namespace quorbindb::sqlite
