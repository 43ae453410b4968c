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
      conn_(other.conn_),
      parent_(other.parent_),
      depth_(other.depth_),
      savepoint_(std::move(other.savepoint_)),
      began_transaction_(other.began_transaction_),
      open_(std::exchange(other.open_, false)),
      pending_added_(other.pending_added_),
      deferred_(std::move(other.deferred_)) {}

WriteScope::~WriteScope() {
  if (open_) roll_back();
  release_writer();
}

void WriteScope::release_writer() QDB_NO_THREAD_SAFETY_ANALYSIS {
  if (writer_mutex_) std::exchange(writer_mutex_, nullptr)->unlock();
}

Status WriteScope::open() {
  // Inside a transaction someone else began (the raw-SQL pass-through can
  // leave one open) only a savepoint nests; otherwise the scope begins the
  // transaction itself, IMMEDIATE so that it holds the write lock from its
  // first statement and never fails to upgrade a read lock halfway through.
  if (parent_ == nullptr && conn_->is_autocommit()) {
    QDB_TRY(conn_->execute_batch("BEGIN IMMEDIATE"));
    began_transaction_ = true;
  } else {
    savepoint_ = "write_scope_" + std::to_string(depth_);
    QDB_TRY(conn_->execute_batch("SAVEPOINT " + savepoint_));
  }
  open_ = true;
  return {};
}

Result<WriteScope> WriteScope::nested() {
  WriteScope child(*this);
  QDB_TRY(child.open());
  return child;
}

int64_t WriteScope::pending_ops() const {
  return (parent_ ? parent_->pending_ops() : db_->pending_ops()) + pending_added_;
}

void WriteScope::roll_back() {
  open_ = false;
  deferred_.clear();
  pending_added_ = 0;
  if (began_transaction_) {
    (void)conn_->execute_batch("ROLLBACK");
    return;
  }
  Status rolled = conn_->execute_batch("ROLLBACK TO " + savepoint_);
  if (rolled.ok()) rolled = conn_->execute_batch("RELEASE " + savepoint_);
  // A savepoint that cannot be undone leaves the whole transaction to undo,
  // so the writer never stays inside a half-written one.
  if (!rolled.ok() && !conn_->is_autocommit()) (void)conn_->execute_batch("ROLLBACK");
}

Status WriteScope::commit() {
  if (!open_) return QuorbinDbError::invalid_input("write scope is not open");
  Status done = conn_->execute_batch(began_transaction_ ? "COMMIT" : "RELEASE " + savepoint_);
  if (!done.ok()) {
    roll_back();
    release_writer();
    return done;
  }
  open_ = false;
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
