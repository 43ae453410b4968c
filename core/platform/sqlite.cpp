/*
 * Wraps the SQLite C API. Statement binds parameters, steps rows and reads typed columns.
 * Connection opens the database, prepares statements, keeps a small cache of prepared ones, and
 * installs a commit hook and a busy handler. WriteSavepoint opens a write scope, either as a
 * transaction or as a nested savepoint. A TransactionGuard shared with the commit hook counts open
 * WriteSavepoints, so a COMMIT issued by any other path while one is open becomes a rollback;
 * release sets the committing flag around its own COMMIT.
 */
#include "core/platform/sqlite.h"

#include <algorithm>
#include <thread>

namespace quorbindb::sqlite {

// The primary code is the low 8 bits of rc: SQLITE_BUSY_SNAPSHOT (517) gives code 5.
SqliteError error_from(sqlite3* db, int rc) {
  SqliteError e;
  e.code = rc & 0xff;
  // When there is no handle, as when open failed before allocating one, only the static text for
  // rc is available.
  e.extended_code = db ? sqlite3_extended_errcode(db) : rc;
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // sqlite3_errmsg may describe an older failure when rc came from elsewhere.
  if (db && (sqlite3_errcode(db) & 0xff) != e.code) {
    msg = sqlite3_errstr(rc);
    e.extended_code = rc;
  }
  e.message = msg ? msg : "unknown error";
  return e;
}

// ---- Statement ------------------------------------------------------------

SqliteError Statement::last_error() const { return error_from(db_, sqlite3_errcode(db_)); }

// Returns an empty Status on SQLITE_OK and the connection's error otherwise. The macro is
// undefined right after the bind methods.
#define QDB_CHECK_BIND(call)                       \
  do {                                             \
    int rc_ = (call);                              \
    if (rc_ != SQLITE_OK) return error_from(db_, rc_); \
    return {};                                     \
  } while (0)

Status Statement::bind_null(int index) { QDB_CHECK_BIND(sqlite3_bind_null(raw(), index)); }
Status Statement::bind_int64(int index, int64_t value) {
  QDB_CHECK_BIND(sqlite3_bind_int64(raw(), index, value));
}
Status Statement::bind_double(int index, double value) {
  QDB_CHECK_BIND(sqlite3_bind_double(raw(), index, value));
}
Status Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes at bind time, so value need not outlive the call.
  QDB_CHECK_BIND(sqlite3_bind_text64(raw(), index, value.data(), value.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8));
}
Status Statement::bind_blob(int index, std::span<const uint8_t> value) {
  // A zero-length blob must stay a blob, not NULL: give SQLite a valid pointer.
  static const uint8_t kEmpty = 0;
  const void* data = value.empty() ? &kEmpty : value.data();
  QDB_CHECK_BIND(sqlite3_bind_blob64(raw(), index, data, value.size(), SQLITE_TRANSIENT));
}
// No destructor is passed, so the caller must keep the pointed-to object alive while the statement
// can use it.
Status Statement::bind_pointer(int index, void* pointer, const char* type) {
  QDB_CHECK_BIND(sqlite3_bind_pointer(raw(), index, pointer, type, nullptr));
}
#undef QDB_CHECK_BIND

// True means a row is ready for column reads; false means the statement ran to completion.
Result<bool> Statement::step() {
  int rc = sqlite3_step(raw());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return error_from(db_, rc);
}

// Discards any rows, then returns sqlite3_changes64. That counts the connection's most recent
// INSERT, UPDATE or DELETE, so it reflects this statement only if it was one of those.
Result<int64_t> Statement::execute() {
  for (;;) {
    QDB_ASSIGN(bool row, step());
    if (!row) break;
  }
  return static_cast<int64_t>(sqlite3_changes64(db_));
}

// Clearing bindings makes the next use start with every parameter NULL instead of the previous
// values.
void Statement::reset() {
  sqlite3_reset(raw());
  sqlite3_clear_bindings(raw());
}

int Statement::column_count() const { return sqlite3_column_count(raw()); }
int Statement::column_type(int col) const { return sqlite3_column_type(raw(), col); }
int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(raw(), col); }
double Statement::column_double(int col) const { return sqlite3_column_double(raw(), col); }

std::string Statement::column_text(int col) const {
  const unsigned char* text = sqlite3_column_text(raw(), col);
  // Text is fetched before its byte count, so the count describes the converted text.
  int size = sqlite3_column_bytes(raw(), col);
  // Both a NULL column and a failed conversion yield an empty string.
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

std::optional<std::string> Statement::column_optional_text(int col) const {
  if (column_is_null(col)) return std::nullopt;
  return column_text(col);
}

std::vector<uint8_t> Statement::column_blob(int col) const {
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(raw(), col));
  int size = sqlite3_column_bytes(raw(), col);
  // A NULL and an empty blob both give an empty vector. column_optional_blob tells them apart.
  if (!data || size <= 0) return {};
  return std::vector<uint8_t>(data, data + size);
}

std::optional<std::vector<uint8_t>> Statement::column_optional_blob(int col) const {
  if (column_is_null(col)) return std::nullopt;
  return column_blob(col);
}

std::string Statement::column_name(int col) const {
  const char* name = sqlite3_column_name(raw(), col);
  return name ? name : "";
}

namespace {
const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}
}  // namespace

// Builds a mismatch error naming the stored class, the index and the column name.
SqliteError Statement::type_mismatch(int col) const {
  SqliteError e;
  e.code = SQLITE_MISMATCH;
  e.extended_code = SQLITE_MISMATCH;
  e.message = "Invalid column type " + std::string(storage_class_name(column_type(col))) +
              " at index: " + std::to_string(col) + ", name: " + column_name(col);
  return e;
}

// The get_ readers check the storage class without converting, so a number stored in a text column
// fails here.
Result<std::string> Statement::get_text(int col) const {
  if (column_type(col) != SQLITE_TEXT) return type_mismatch(col);
  return column_text(col);
}

Result<std::optional<std::string>> Statement::get_optional_text(int col) const {
  // NULL is a successful empty result, not an error. Any other class must still pass get_text's
  // check.
  if (column_is_null(col)) return std::optional<std::string>();
  QDB_ASSIGN(std::string text, get_text(col));
  return std::optional<std::string>(std::move(text));
}

Result<double> Statement::get_real(int col) const {
  const int type = column_type(col);
  // Integers are accepted and widened, so a stored 3 reads as 3.0.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return type_mismatch(col);
  return column_double(col);
}

Result<std::optional<double>> Statement::get_optional_real(int col) const {
  if (column_is_null(col)) return std::optional<double>();
  QDB_ASSIGN(double value, get_real(col));
  return std::optional<double>(value);
}

Result<int64_t> Statement::get_int64(int col) const {
  if (column_type(col) != SQLITE_INTEGER) return type_mismatch(col);
  return column_int64(col);
}

Result<std::vector<uint8_t>> Statement::get_blob(int col) const {
  if (column_type(col) != SQLITE_BLOB) return type_mismatch(col);
  return column_blob(col);
}

// Only a statement that still has both an owner and a handle goes back to the owner's cache, keyed
// by its SQL text.
CachedStatement::~CachedStatement() {
  if (owner_ && stmt_) owner_->return_to_cache(std::move(sql_), std::move(stmt_));
}

// ---- Connection -----------------------------------------------------------

namespace {
// A non-zero return turns the commit into a rollback and fails the statement.
int refuse_stray_commit(void* arg) {
  // Returns 1 only while a WriteSavepoint is open and not inside its own COMMIT. With one
  // savepoint open, for example, a bare "COMMIT" through execute_batch is refused and the
  // transaction rolls back.
  const auto* guard = static_cast<const TransactionGuard*>(arg);
  return guard->open_savepoints > 0 && !guard->committing ? 1 : 0;
}
// `attempts` counts the calls before this one for the same lock.
int poll_busy_lock(void* arg, int attempts) {
  using namespace std::chrono;
  // attempts == 0 marks a fresh wait, so each new lock contention gets the full budget.
  auto* wait = static_cast<BusyWait*>(arg);
  const auto now = steady_clock::now();
  if (attempts == 0) wait->since = now;
  // A 5000 ms budget with 4999.5 ms elapsed leaves 500 µs, so at most one more short sleep.
  const auto left = wait->budget - duration_cast<microseconds>(now - wait->since);
  // Returning 0 makes SQLite give up and report SQLITE_BUSY.
  if (left <= microseconds::zero()) return 0;
  // A lock held for a single statement clears within microseconds.
  const microseconds step = attempts < 10 ? microseconds(100) : microseconds(1000);
  std::this_thread::sleep_for(std::min(step, left));
  return 1;
}
}  // namespace

Result<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Connection conn;
  // sqlite3_open_v2 can allocate a handle even when it fails, and that handle must still be
  // closed.
  conn.db_.reset(raw);  // closed by the deleter even when the open failed
  if (rc != SQLITE_OK) {
    if (!raw) return SqliteError{rc, rc, sqlite3_errstr(rc), false};
    return error_from(raw, rc);
  }
  // Turns on extended result codes, so errors from this handle carry the extended code.
  sqlite3_extended_result_codes(raw, 1);
  // The guard lives on the heap, so the address given to the commit hook stays valid when the
  // Connection is moved.
  conn.guard_ = std::make_unique<TransactionGuard>();
  sqlite3_commit_hook(raw, refuse_stray_commit, conn.guard_.get());
  return conn;
}

Connection::Connection(Connection&& other) noexcept
    : guard_(std::move(other.guard_)),
      busy_wait_(std::move(other.busy_wait_)),
      db_(std::move(other.db_)),
      cache_(std::move(other.cache_)) {}

// Our cached statements belong to our current handle and must be finalized before that handle
// closes, so they are cleared first.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    cache_.clear();
    db_ = std::move(other.db_);  // closes ours while its guard still lives
    guard_ = std::move(other.guard_);
    busy_wait_ = std::move(other.busy_wait_);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() {
  cache_.clear();  // statements must go before the connection
}

// Reads this connection's busy_timeout and installs poll_busy_lock with the same budget.
// Installing a busy handler clears SQLite's own timeout, so the value must be read first. A later
// busy_timeout change would replace this handler.
Status Connection::poll_within_busy_timeout() {
  QDB_ASSIGN(Statement stmt, prepare("PRAGMA busy_timeout"));
  QDB_ASSIGN(bool has_row, stmt.step());
  const int64_t budget_ms = has_row ? stmt.column_int64(0) : 0;
  // Heap storage keeps the handler's argument at a fixed address across moves.
  if (!busy_wait_) busy_wait_ = std::make_unique<BusyWait>();
  busy_wait_->budget = std::chrono::milliseconds(budget_ms);
  sqlite3_busy_handler(db_.get(), poll_busy_lock, busy_wait_.get());
  return {};
}

Status Connection::execute_batch(std::string_view sql) {
  // Split as SQLite splits: prepare one statement, run it, continue at the tail.
  const char* cursor = sql.data();
  const char* end = sql.data() + sql.size();
  while (cursor < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    // tail points just past the statement compiled here, so the next loop pass starts at the
    // following one.
    int rc = sqlite3_prepare_v2(db_.get(), cursor, static_cast<int>(end - cursor), &raw, &tail);
    if (rc != SQLITE_OK) return error_from(db_.get(), rc);
    StatementHandle stmt(raw);
    cursor = tail ? tail : end;
    if (!stmt) continue;  // white space or a comment
    for (;;) {
      rc = sqlite3_step(stmt.get());
      // Rows produced by a batch statement are discarded.
      if (rc == SQLITE_ROW) continue;
      if (rc == SQLITE_DONE) break;
      return error_from(db_.get(), rc);
    }
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) return error_from(db_.get(), rc);
  // Text holding only white space or comments prepares to no statement and is reported as misuse.
  if (!raw) return SqliteError{SQLITE_MISUSE, SQLITE_MISUSE, "empty statement", false};
  return Statement(db_.get(), StatementHandle(raw));
}

// A hit removes the entry, so one statement is used by only one CachedStatement at a time. The
// same SQL requested again meanwhile gets a second freshly prepared copy.
Result<CachedStatement> Connection::prepare_cached(std::string_view sql) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->first == sql) {
      StatementHandle stmt = std::move(it->second);
      std::string key = std::move(it->first);
      cache_.erase(it);
      return CachedStatement(this, std::move(key), db_.get(), std::move(stmt));
    }
  }
  QDB_ASSIGN(Statement fresh, prepare(sql));
  return CachedStatement(this, std::string(sql), db_.get(), std::move(fresh.stmt_));
}

void Connection::return_to_cache(std::string sql, StatementHandle stmt) {
  // After close() the handle is gone, so a returned statement is finalized instead of cached.
  if (!db_) return;
  sqlite3_reset(stmt.get());
  sqlite3_clear_bindings(stmt.get());
  // The most recently returned statement goes to the front. Beyond kStatementCacheCapacity
  // entries, the least recently returned are finalized from the back.
  cache_.emplace_front(std::move(sql), std::move(stmt));
  while (cache_.size() > kStatementCacheCapacity) cache_.pop_back();
}

void Connection::flush_statement_cache() { cache_.clear(); }

Status Connection::close() {
  // Cached statements are finalized first because sqlite3_close fails while any prepared statement
  // remains.
  cache_.clear();
  if (!db_) return {};
  int rc = sqlite3_close(db_.get());
  // On failure the handle stays owned, so the deleter gets another attempt.
  if (rc != SQLITE_OK) {
    SqliteError err = error_from(db_.get(), rc);
    // Dropping tries once more (close_v2 defers) and ignores the outcome.
    return err;
  }
  (void)db_.release();
  return {};
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }
int64_t Connection::changes() const { return sqlite3_changes64(db_.get()); }
// True means no transaction is open. WriteSavepoint uses this to choose between BEGIN and
// SAVEPOINT.
bool Connection::is_autocommit() const { return sqlite3_get_autocommit(db_.get()) != 0; }
SqliteError Connection::last_error() const {
  return error_from(db_.get(), sqlite3_errcode(db_.get()));
}

// name is placed into SQL text without quoting, so it must be a plain identifier.
Result<WriteSavepoint> WriteSavepoint::begin(Connection& conn, std::string name) {
  // BEGIN IMMEDIATE takes the write lock at once rather than at the first write.
  const bool began = conn.is_autocommit();
  if (began) {
    // The transaction is the outermost scope: a savepoint inside it would
    // only copy every page it changes to a statement journal.
    QDB_TRY(conn.execute_batch("BEGIN IMMEDIATE"));
  } else {
    QDB_TRY(conn.execute_batch("SAVEPOINT " + name));
  }
  // The count rises only after the statement succeeds, so a failed begin leaves it unchanged.
  if (conn.guard_) ++conn.guard_->open_savepoints;
  return WriteSavepoint(conn, std::move(name), began);
}

// done_ ensures the guard count drops exactly once, whether through release, rollback or
// destruction.
void WriteSavepoint::finish() {
  if (done_) return;
  done_ = true;
  if (conn_->guard_) --conn_->guard_->open_savepoints;
}

WriteSavepoint::WriteSavepoint(WriteSavepoint&& other) noexcept
    : conn_(other.conn_), name_(std::move(other.name_)), began_(other.began_),
      done_(other.done_) {
  // The moved-from object is marked done, so its destructor neither rolls back nor touches the
  // count.
  other.done_ = true;
}

WriteSavepoint::~WriteSavepoint() {
  // An unreleased savepoint rolls back on destruction, and any error from that rollback is
  // ignored.
  if (!done_) (void)rollback();
}

Status WriteSavepoint::release() {
  // A transaction that ended under the savepoint leaves no savepoint to
  // release, and this fails rather than reporting work that is gone.
  Status status;
  if (began_) {
    TransactionGuard* guard = conn_->guard_.get();
    // committing lets refuse_stray_commit pass this COMMIT while open_savepoints still counts this
    // scope.
    if (guard) guard->committing = true;
    status = conn_->execute_batch("COMMIT");
    if (guard) guard->committing = false;
  } else {
    status = conn_->execute_batch("RELEASE " + name_);
  }
  // On failure the scope stays open, and the destructor or a later rollback() will undo it.
  if (status.ok()) finish();
  return status;
}

Status WriteSavepoint::rollback() {
  // finish() runs first, so the count drops whatever the statements below return.
  finish();
  // Some failures (an I/O error, a full disk) end the transaction by
  // themselves: then there is nothing left to undo.
  if (conn_->is_autocommit()) return {};
  // The outermost scope owns the transaction and rolls back all of it.
  if (began_) return conn_->execute_batch("ROLLBACK");
  Status status = conn_->execute_batch("ROLLBACK TO " + name_);
  // ROLLBACK TO undoes the changes but leaves the savepoint on the stack; RELEASE removes it.
  if (status.ok()) status = conn_->execute_batch("RELEASE " + name_);
  // If either step failed while a transaction is still open, the whole transaction is rolled back
  // as a last resort.
  if (!status.ok() && !conn_->is_autocommit()) (void)conn_->execute_batch("ROLLBACK");
  return status;
}

}  // namespace quorbindb::sqlite
