// WriteScope: one atomic write. The table steps of several operations run on
// the writer connection inside one transaction; what they change in memory
// (vector index, scoring cache, graph index, sessions, the pending-row count)
// waits on the scope and is applied only once the rows are committed.
//
//   WriteScope scope = db.begin_write();
//   QDB_ASSIGN(std::string rid, scope.record(input));
//   QDB_TRY(scope.forget(old_a));
//   QDB_TRY(scope.forget(old_b));
//   QDB_TRY(scope.conn().execute_batch("UPDATE ..."));  // raw table steps
//   QDB_TRY(scope.log_op("merge", rid, payload, std::nullopt));
//   QDB_TRY(scope.commit());
//
// Contract:
// - begin_write() takes the writer mutex and opens BEGIN IMMEDIATE (a
//   savepoint instead when the connection is already inside a transaction
//   someone else began). nested() opens a savepoint inside an open scope, so
//   a step can be undone alone; it never takes the mutex again.
// - commit() commits (or releases the savepoint), releases the writer mutex,
//   then applies the queued in-memory updates in the order the steps queued
//   them. A nested scope's commit hands its queue to its parent instead.
// - A scope destroyed without commit(), or whose commit failed, rolls its
//   rows back and drops its queue: nothing of it remains anywhere.
// - A scope belongs to the thread that opened it and must end before the
//   engine does. Lock order: the writer mutex never nests, so no engine
//   operation that takes it (the public record, forget, get, ...) may be
//   called while a scope is open; use the scope's steps. The clock mutex is
//   taken inside the scope (log_op); the scoring-cache, graph-index and
//   session locks only while the queue is applied, after the writer mutex is
//   released.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/base/types.h"
#include "core/platform/json.h"
#include "core/platform/mutex.h"
#include "core/platform/sqlite.h"

namespace quorbindb {

class QuorbinDB;

class WriteScope {
 public:
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;
  WriteScope(WriteScope&& other) = delete;
  ~WriteScope();

  // The writer connection, for table steps of the caller's own.
  sqlite::Connection& conn() { return conn_; }
  // A savepoint inside this scope; see the contract above.
  WriteScope nested();

  // ---- the table steps of the engine's write operations ----
  // The steps mirror the public operations of the same names; their rows
  // land in this scope and their in-memory effects wait for its commit.
  Result<std::string> record(const RecordInput& input);
  Result<bool> forget(const std::string& rid);
  // forget with the time given in Unix microseconds.
  Result<bool> tombstone(const std::string& rid, int64_t updated_at_unix_micros);
  Result<std::string> relate(const RelateInput& input);
  Result<CorrectionResult> correct(const CorrectInput& input);
  Result<std::string> log_op(const std::string& op_type,
                             const std::optional<std::string>& target_rid,
                             const json::Value& payload,
                             const std::optional<std::vector<uint8_t>>& embedding_hash);
  Result<std::string> log_op_pending(const std::string& op_type,
                                     const std::optional<std::string>& target_rid,
                                     const json::Value& payload,
                                     const std::optional<std::vector<uint8_t>>& embedding_hash,
                                     const std::optional<std::vector<uint8_t>>& embedding);
  // Marks up to `max_rows` local pending rows applied, oldest stamp first.
  Result<int64_t> settle_pending_ops(int64_t max_rows);
  // The memory with this rid as this scope sees it, decrypted.
  Result<std::optional<Memory>> get(const std::string& rid);

  // Queues an in-memory update to run after the outermost commit.
  void defer(std::function<void()> update) { deferred_.push_back(std::move(update)); }
  // Pending-row count including the rows this scope (and its children) added.
  int64_t pending_ops() const;

  Status commit();

 private:
  friend class QuorbinDB;
  // Outermost: holds the writer mutex (already locked by the caller).
  WriteScope(QuorbinDB& db, Mutex& writer_mutex, sqlite::Connection& conn) QDB_REQUIRES(writer_mutex);
  // Nested.
  WriteScope(WriteScope& parent);

  Status open();
  void roll_back();
  QuorbinDB& db_;
  Mutex* writer_mutex_;  // set only in the outermost scope, until it is released
  sqlite::Connection& conn_;
  WriteScope* parent_ = nullptr;
  std::string savepoint_;  // empty when this scope began the transaction itself
  bool began_transaction_ = false;
  bool open_ = false;
  int64_t pending_added_ = 0;
  std::vector<std::function<void()>> deferred_;
};

}  // namespace quorbindb
