// QuorbinDB: the engine handle of one open database. It owns the writer
// connection, the read pool, the clock, the cipher and every in-memory
// structure derived from the file. Operations are member functions, grouped by
// file under core/engine/. Shared between threads through std::shared_ptr.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/encryption.h"
#include "core/base/hlc.h"
#include "core/base/result.h"
#include "core/embedder/embedder.h"
#include "core/engine/cache.h"
#include "core/knowledge/graph_index.h"
#include "core/vector/delta_index.h"
#include "core/platform/json.h"
#include "core/platform/sqlite.h"

namespace quorbindb {

// Holds a connection's mutex for as long as the caller uses the connection.
class ConnectionGuard {
 public:
  ConnectionGuard(std::unique_lock<std::mutex> lock, sqlite::Connection& conn)
      : lock_(std::move(lock)), conn_(&conn) {}
  sqlite::Connection& operator*() const { return *conn_; }
  sqlite::Connection* operator->() const { return conn_; }
  sqlite::Connection& get() const { return *conn_; }

 private:
  std::unique_lock<std::mutex> lock_;
  sqlite::Connection* conn_;
};

struct EngineStats {
  int64_t active_memories = 0;
  int64_t consolidated_memories = 0;
  int64_t tombstoned_memories = 0;
  int64_t archived_memories = 0;
  int64_t edges = 0;
  int64_t entities = 0;
  int64_t operations = 0;
  int64_t open_conflicts = 0;
  int64_t resolved_conflicts = 0;
  int64_t pending_triggers = 0;
  int64_t active_patterns = 0;
  uint64_t scoring_cache_entries = 0;
  uint64_t vec_index_entries = 0;
  uint64_t graph_index_entities = 0;
  uint64_t graph_index_edges = 0;
};

class QuorbinDB {
 public:
  // Pending operation-log rows accepted before log_op_pending refuses.
  static constexpr int64_t kPendingOpsLimit = 10'000;
  static constexpr uint64_t kPendingRetryAfterMs = 50;

  // Constructors of a handle. Each opens (or creates) the file, and attaches
  // the built-in embedder when the dimension is 64.
  static Result<std::shared_ptr<QuorbinDB>> open_new(const std::string& path, size_t embedding_dim);
  static Result<std::shared_ptr<QuorbinDB>> new_encrypted(const std::string& path,
                                                          size_t embedding_dim,
                                                          const Key32& master_key);
  static Result<std::shared_ptr<QuorbinDB>> with_default(const std::string& path);
  // The common routine behind the constructors.
  static Result<std::shared_ptr<QuorbinDB>> open(const std::string& path, size_t embedding_dim,
                                                 const std::optional<std::string>& actor_id,
                                                 const std::optional<Key32>& master_key);

  QuorbinDB(const QuorbinDB&) = delete;
  QuorbinDB& operator=(const QuorbinDB&) = delete;
  ~QuorbinDB();

  // Closes the writer (reporting SQLite's refusal) and every read connection.
  // The caller must hold the only reference; the handle is unusable afterwards.
  Status close();
  bool is_closed() const { return closed_; }

  // The writer connection under the writer mutex (not re-entrant).
  ConnectionGuard conn();
  // A read connection (round robin, never waiting while one is free), or the
  // writer when there is no pool.
  ConnectionGuard read_conn();
  size_t read_pool_size() const { return read_pool_.size(); }

  static Result<std::optional<std::string>> get_meta(sqlite::Connection& conn,
                                                     const std::string& key);
  static Result<std::unordered_map<std::string, std::string>> load_active_sessions(
      sqlite::Connection& conn);

  // Stored embeddings decrypt under the data key; without one they pass as they are.
  Result<std::vector<uint8_t>> decrypt_embedding(std::span<const uint8_t> bytes) const;

  // Clock.
  HlcTimestamp tick_hlc();
  HlcTimestamp merge_hlc(const HlcTimestamp& remote);

  // Operation log.
  Result<std::string> log_op(const std::string& op_type, const std::optional<std::string>& target_rid,
                             const json::Value& payload,
                             const std::optional<std::vector<uint8_t>>& embedding_hash);
  Result<std::string> log_op_pending(const std::string& op_type,
                                     const std::optional<std::string>& target_rid,
                                     const json::Value& payload,
                                     const std::optional<std::vector<uint8_t>>& embedding_hash,
                                     const std::optional<std::vector<uint8_t>>& embedding);
  // Settles up to `max_rows` pending rows, oldest stamp first: marks them
  // applied and lowers pending_ops. Returns the number settled.
  Result<int64_t> settle_pending_ops(int64_t max_rows);
  void bump_visible_seq(const std::string& ns, uint64_t seq);
  uint64_t visible_seq(const std::string& ns) const;
  int64_t pending_ops() const { return pending_ops_.load(); }
  uint64_t next_write_seq() { return write_seq_.fetch_add(1) + 1; }
  // Lowers the pending-row limit (tests exercise backpressure without 10,000 rows).
  void set_pending_ops_limit(int64_t limit) { pending_ops_limit_ = limit; }

  // Scoring cache.
  void cache_insert(std::string rid, ScoringRow row);
  void cache_remove(const std::string& rid);
  void cache_mark_consolidated(const std::string& rid, double factor);
  std::shared_mutex& scoring_cache_lock() const { return scoring_cache_lock_; }
  const ScoringCache& scoring_cache() const { return scoring_cache_; }
  ScoringCache& scoring_cache_mut() { return scoring_cache_; }

  // The knowledge graph index. Writers take the write lock only after they
  // released the writer mutex (recall holds the read lock while it reads).
  std::shared_mutex& graph_index_lock() const { return graph_index_lock_; }
  GraphIndex& graph_index() { return graph_index_; }
  const GraphIndex& graph_index() const { return graph_index_; }

  // Active sessions by namespace.
  std::optional<std::string> active_session(const std::string& ns) const;
  void set_active_sessions(std::unordered_map<std::string, std::string> sessions);

  Result<EngineStats> stats(const std::optional<std::string>& ns);

  // ---- indices.cpp (vector and graph index building, embedder attachment) ----
  // A new HNSW index of every hot, live memory whose vector has `dim` values
  // (decrypted under `key` when given).
  static Result<HnswIndex> build_vec_index_with_enc(sqlite::Connection& conn, size_t dim,
                                                   const EncryptionProvider* key);
  // Rebuilds the snapshot from the table; returns the vectors it holds.
  Result<uint64_t> rebuild_vec_index();
  // Installs the built-in 64-dimension embedder when the engine dimension is 64.
  void auto_attach_bundled_embedder();
  // Replaces the engine's embedder (the caller holds the only reference).
  void set_embedder(std::shared_ptr<const Embedder> embedder);
  bool has_embedder() const { return static_cast<bool>(embedder_); }
  std::shared_ptr<const Embedder> embedder() const { return embedder_; }
  // The installed embedder's vector for one text.
  Result<std::vector<float>> embed(std::string_view text) const;
  DeltaIndex& vec_index() { return *vec_index_; }
  const DeltaIndex& vec_index() const { return *vec_index_; }

  // ---- graph_ops.cpp (relations, entities, aliases, memory-entity links) ----
  // (declarations of this file's operations go here)

  // ---- record.cpp (record, record_batch) ----
  // (declarations of this file's operations go here)

  // ---- lifecycle.cpp (get, list_memories, forget, correct) ----
  // (declarations of this file's operations go here)

  // ---- session.cpp (sessions) ----
  // (declarations of this file's operations go here)

  // ---- temporal_helpers.cpp (decay, stale, upcoming, entity profile, relationship depth) ----
  // (declarations of this file's operations go here)

  // ---- storage.cpp (archive, hydrate, evict) ----
  // (declarations of this file's operations go here)

  // ---- recall.cpp (recall and its candidate sources) ----
  // (declarations of this file's operations go here)

  // ---- feedback.cpp (recall feedback, learned weights) ----
  // (declarations of this file's operations go here)

  // ---- learning.cpp (weight learning) ----
  // (declarations of this file's operations go here)

  // ---- procedural.cpp (procedural memory) ----
  // (declarations of this file's operations go here)

  const std::string& actor_id() const { return actor_id_; }
  uint32_t node_id() const { return node_id_; }
  size_t embedding_dim() const { return embedding_dim_; }
  const std::string& path() const { return path_; }
  const EncryptionProvider* encryption() const {
    return encryption_ ? &*encryption_ : nullptr;
  }

 private:
  struct ReadSlot {
    std::mutex mutex;
    sqlite::Connection conn;
  };

  QuorbinDB() = default;

  std::string path_;
  size_t embedding_dim_ = 0;
  std::string actor_id_;
  uint32_t node_id_ = 0;
  bool closed_ = false;

  mutable std::mutex writer_mutex_;
  sqlite::Connection writer_;
  std::vector<std::unique_ptr<ReadSlot>> read_pool_;
  std::atomic<size_t> read_cursor_{0};

  std::mutex hlc_mutex_;
  HLC hlc_{0};

  std::optional<EncryptionProvider> encryption_;
  std::shared_ptr<const Embedder> embedder_;

  mutable std::shared_mutex scoring_cache_lock_;
  ScoringCache scoring_cache_;

  std::unique_ptr<DeltaIndex> vec_index_;

  mutable std::shared_mutex graph_index_lock_;
  GraphIndex graph_index_;

  mutable std::shared_mutex sessions_lock_;
  std::unordered_map<std::string, std::string> active_sessions_;

  mutable std::shared_mutex visible_seq_lock_;
  std::unordered_map<std::string, std::unique_ptr<std::atomic<uint64_t>>> visible_seq_;
  std::condition_variable_any visible_seq_signal_;
  std::atomic<uint64_t> write_seq_{0};
  std::atomic<int64_t> pending_ops_{0};
  int64_t pending_ops_limit_ = kPendingOpsLimit;
};

// Environment values: a non-empty run of ASCII digits with at most one leading
// "+", fitting in 64 bits; anything else gives the default.
uint64_t parse_env_u64(const char* name, uint64_t default_value);
std::optional<uint64_t> parse_decimal_u64(std::string_view text);

}  // namespace quorbindb
