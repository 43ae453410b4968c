// The write scope's frame: opening, nesting, commit and rollback. The steps
// themselves live beside the public operations they serve (record.cpp,
// lifecycle.cpp, graph_ops.cpp, oplog.cpp).
#include "core/engine/write_scope.h"

#include <utility>

#include "core/engine/quorbindb.h"

namespace quorbindb {

WriteScope::WriteScope(QuorbinDB& db, Mutex& writer_mutex, sqlite::Connection& conn)
    : db_(&db), writer_mutex_(&writer_mutex), conn_(&conn) {}

WriteScope::WriteScope(WriteScope& parent)
    : db_(parent.db_), conn_(parent.conn_), parent_(&parent), depth_(parent.depth_ + 1) {}

WriteScope::WriteScope(WriteScope&& other) noexcept
    : db_(other.db_),
      writer_mutex_(std::exchange(other.writer_mutex_, nullptr)),
      reader_lock_(std::move(other.reader_lock_)),
      conn_(other.conn_),
      parent_(other.parent_),
      depth_(other.depth_),
      txn_(std::exchange(other.txn_, std::nullopt)),
      pending_added_(other.pending_added_),
      deferred_(std::move(other.deferred_)) {}

WriteScope::~WriteScope() {
  if (txn_) roll_back();
  release_writer();
}

void WriteScope::release_writer() QDB_NO_THREAD_SAFETY_ANALYSIS {
  if (writer_mutex_) std::exchange(writer_mutex_, nullptr)->unlock();
  if (reader_lock_.owns_lock()) reader_lock_.unlock();
}

std::string WriteScope::savepoint_name() const {
  return "write_scope_" + std::to_string(depth_);
}

Status WriteScope::open() {
  // Inside a transaction someone else began (the raw-SQL pass-through can
  // leave one open) only a savepoint nests; otherwise the savepoint begins
  // the transaction itself, IMMEDIATE so that it holds the write lock from
  // its first statement and never fails to upgrade a read lock halfway.
  QDB_ASSIGN(sqlite::WriteSavepoint txn, sqlite::WriteSavepoint::begin(*conn_, savepoint_name()));
  txn_.emplace(std::move(txn));
  return {};
}

Result<WriteScope> WriteScope::nested() {
  WriteScope child(*this);
  QDB_TRY(child.open());
  return child;
}

void WriteScope::mark_consolidated_in_cache(const std::string& rid, double importance_factor) {
  defer([db = db_, rid, importance_factor] { db->cache_mark_consolidated(rid, importance_factor); });
}

int64_t WriteScope::pending_ops() const {
  return (parent_ ? parent_->pending_ops() : db_->pending_ops()) + pending_added_;
}

void WriteScope::roll_back() {
  deferred_.clear();
  pending_added_ = 0;
  // A savepoint that cannot be undone alone takes the whole transaction with
  // it, so the writer never stays inside a half-written one.
  if (txn_) (void)std::exchange(txn_, std::nullopt)->rollback();
}

Status WriteScope::commit() {
  if (!txn_) return QuorbinDbError::invalid_input("write scope is not open");
  Status done = txn_->release();
  if (!done.ok()) {
    roll_back();
    release_writer();
    return done;
  }
  txn_.reset();
  if (parent_) {
    parent_->pending_added_ += pending_added_;
    for (auto& update : deferred_) parent_->deferred_.push_back(std::move(update));
    deferred_.clear();
    return {};
  }
  // The rows are durable: only now may readers see their effects in memory.
  db_->add_pending_ops(pending_added_);
  release_writer();
  std::vector<std::function<void()>> updates = std::move(deferred_);
  for (auto& update : updates) update();
  return {};
}

}  // namespace quorbindb
