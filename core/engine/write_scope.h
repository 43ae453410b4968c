// WriteScope: one atomic write. The table steps of several operations run on
// the writer connection inside one transaction; what they change in memory
// (vector index, scoring cache, graph index, sessions, the pending-row count)
// waits on the scope and is applied only once the rows are committed.
//
//   QDB_ASSIGN(WriteScope scope, db.begin_write());
//   QDB_ASSIGN(std::string rid, scope.record(input));
//   QDB_TRY(scope.forget(old_a));
//   QDB_TRY(scope.forget(old_b));
//   QDB_TRY(scope.conn().execute_batch("UPDATE ..."));  // raw table steps
//   QDB_TRY(scope.log_op("merge", rid, payload, std::nullopt));
//   QDB_TRY(scope.commit());
//
// Contract:
// - begin_write() takes the writer mutex and opens a sqlite::WriteSavepoint
//   (begin_write_on_reader() does the same on a read connection it holds):
//   BEGIN IMMEDIATE when the connection is in autocommit, only a savepoint
//   when it is already inside a transaction someone else began. nested()
//   opens a savepoint inside an open scope, so a step can be undone alone; it
//   never takes the mutex again.
// - commit() commits (or releases the savepoint), releases the writer mutex,
//   then applies the queued in-memory updates in the order the steps queued
//   them. A nested scope's commit hands its queue to its parent instead.
// - A scope destroyed without commit(), or whose commit failed, rolls its
//   rows back and drops its queue: nothing of it remains anywhere.
// - When SQLite ends the transaction by itself (an I/O error, a full disk,
//   no memory), the steps after it fail instead of committing one by one,
//   and so does commit(): the connection lets no commit through but the
//   savepoint's own while one is open.
// - A scope belongs to the thread that opened it and must end before the
//   engine does. Lock order: the writer mutex never nests, so no engine
//   operation that takes it (the public record, forget, get, ...) may be
//   called while a scope is open; use the scope's steps. The clock mutex is
//   taken inside the scope (log_op); the scoring-cache, graph-index and
//   session locks only while the queue is applied, after the writer mutex is
//   released.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error/result.h"
#include "core/base/types.h"
#include "core/platform/json.h"
#include "core/platform/mutex.h"
#include "core/platform/sqlite.h"

namespace quorbindb {

class QuorbinDB;

// Whether a recorded memory carries its input's vector. One without is stored
// with a NULL embedding and stays out of vector search.
enum class StoredVector { Given, None };

// The times of a memories row, in Unix seconds.
struct MemoryTimes {
  double created_at = 0.0;
  double updated_at = 0.0;
  double last_access = 0.0;
};

class WriteScope {
 public:
  WriteScope(WriteScope&& other) noexcept;
  WriteScope& operator=(WriteScope&&) = delete;
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;
  ~WriteScope();

  // The scope's connection (the writer, or the read connection recall
  // reinforces on), for table steps of the caller's own.
  sqlite::Connection& conn() { return *conn_; }
  // A savepoint inside this scope (see the contract above). The child must
  // end before its parent and the parent must not move while it lives.
  Result<WriteScope> nested();

  // ---- the table steps of the engine's write operations ----
  // Each mirrors the public operation of the same name; its rows land in
  // this scope and its in-memory effects wait for the outermost commit.
  Result<std::string> record(const RecordInput& input,
                             StoredVector vector = StoredVector::Given);
  // record followed by its post-record work, as the public record paths
  // do it: links the new memory to `mentioned` (stored entities its text
  // names, found by the caller before the scope was opened) in the table
  // and, after the commit, the graph index; then marks the memory's own
  // "materialize_record_post" row applied.
  Result<std::string> record_linked(const RecordInput& input,
                                    std::span<const std::string> mentioned);
  Result<bool> forget(const std::string& rid);
  // forget with the time given in Unix microseconds.
  Result<bool> tombstone(const std::string& rid, int64_t updated_at_unix_micros);
  Result<std::string> relate(const std::string& src, const std::string& dst,
                             const std::string& rel_type, double weight);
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
  // The memory with this rid as this scope sees it, decrypted; none when unknown.
  Result<std::optional<Memory>> get(const std::string& rid);
  // Live relations of `entity` as this scope sees them.
  Result<std::vector<Edge>> get_edges(const std::string& entity);
  // Relates `to` as `from` is related: every live relation of `from` is
  // copied with `to` in its place (the originals stay). Returns the
  // relations of `from` that were read.
  Result<std::vector<Edge>> move_relations(const std::string& from, const std::string& to);

  // ---- steps that replay an operation received from a peer; none logs a
  // row, so a replayed operation never travels back under a new id ----
  // Stores a memory made elsewhere under its own rid and times, sealed under
  // this engine's key, with input.embedding as its vector when `vector` is
  // Given (dropped when the index would refuse it). A rid already held keeps
  // its row and its cache entry; true when the row is new.
  Result<bool> adopt_memory(const std::string& rid, const RecordInput& input,
                            const MemoryTimes& times, StoredVector vector);
  // tombstone's table and in-memory part without its operation-log row.
  Result<bool> tombstone_unlogged(const std::string& rid, int64_t updated_at_unix_micros);
  // Upserts a relation a peer made, the newer of the two by created_at
  // keeping weight, created_at and claim id; counts a mention of both ends,
  // links the active memories naming either end (as relate does) and sets
  // the graph index's edge to the weight the table kept. Does nothing when
  // either end is empty.
  Status adopt_relation(const std::string& edge_id, const std::string& src, const std::string& dst,
                        const std::string& rel_type, double weight, double created_at);

  // After commit, shows the memory as consolidated in the scoring cache with
  // its cached importance scaled by `importance_factor`.
  void mark_consolidated_in_cache(const std::string& rid, double importance_factor);

  // Queues an in-memory update to run after the outermost commit. It must
  // not fail: whatever could refuse belongs in a check before the rows.
  void defer(std::function<void()> update) { deferred_.push_back(std::move(update)); }
  // The pending-row count as this scope would leave it.
  int64_t pending_ops() const;

  Status commit();

 private:
  friend class QuorbinDB;
  // The outermost scope; the caller has locked `writer_mutex`.
  WriteScope(QuorbinDB& db, Mutex& writer_mutex, sqlite::Connection& conn);
  explicit WriteScope(WriteScope& parent);

  Status open();
  void roll_back();
  std::string savepoint_name() const;
  void release_writer();
  // The refusals record would otherwise meet after its rows were written.
  Status check_ingest_room(size_t appends, size_t pending_rows);
  // The rid of a recorded memory and the op id of its pending row.
  struct RecordedMemory {
    std::string rid;
    std::string post_op_id;
  };
  Result<RecordedMemory> record_memory(const RecordInput& input, StoredVector vector);

  QuorbinDB* db_;
  Mutex* writer_mutex_ = nullptr;  // held by the outermost scope until commit or rollback
  std::unique_lock<Mutex> reader_lock_;  // the read connection's, when the scope runs on one
  sqlite::Connection* conn_;
  WriteScope* parent_ = nullptr;
  size_t depth_ = 0;
  std::optional<sqlite::WriteSavepoint> txn_;  // present while the scope is open
  int64_t pending_added_ = 0;  // pending rows written minus rows settled
  std::vector<std::function<void()>> deferred_;
};

}  // namespace quorbindb
