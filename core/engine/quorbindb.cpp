#include "core/engine/quorbindb.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "core/distributed/seed_categories.h"
#include "core/engine/migrations.h"
#include "core/engine/moves.h"
#include "core/engine/recall_match_walk.h"
#include "core/engine/recall_rank_gate.h"
#include "core/engine/schema.h"
#include "core/engine/write_scope.h"
#include "core/id.h"
#include "core/platform/base64.h"
#include "core/platform/crypto.h"
#include "core/platform/log.h"
#include "core/time.h"

namespace quorbindb {

namespace {

constexpr const char* kLogTarget = "quorbindb::engine";
constexpr const char* kWriterPragmas =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; "
    "PRAGMA busy_timeout=5000; PRAGMA wal_autocheckpoint=1000;";
constexpr const char* kReaderPragmas =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; "
    "PRAGMA busy_timeout=5000; PRAGMA cache_size=-16384;";
// The version written at open is the largest of this, the stored version and the version the
// migrations reached, so a file stamped by a later build keeps its higher number.
constexpr int kSchemaVersion = 25;

// Catches both the plain and the URI form of an in-memory name; `open` uses it to skip the read
// pool.
bool is_memory_path(const std::string& path) {
  return path == ":memory:" || path.rfind("file::memory:", 0) == 0;
}

Status put_meta(sqlite::Connection& conn, const char* key, const std::string& value) {
  QDB_ASSIGN(sqlite::Statement stmt,
             conn.prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)"));
  QDB_TRY(stmt.bind_all(std::string(key), value));
  QDB_TRY(stmt.execute());
  return {};
}

// Signed 32-bit decimal with an optional sign; anything else is version 0.
int parse_schema_version(const std::string& text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // `ptr` must land on the end, so "12a" gives 0; an empty string also gives 0.
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return 0;
  // `from_chars` accepts a leading '-', so without this check "+-3" would parse as -3; here it
  // gives 0, while "+7" gives 7.
  if (!text.empty() && text.front() == '+' && !s.empty() && s.front() == '-') return 0;
  return value;
}

// The stored schema version, or nothing when the file is new.
std::optional<int> read_schema_version(sqlite::Connection& conn) {
  // On a new file this SELECT (or its step) fails, and a missing row or a non-TEXT value also
  // yields nothing; all of these are treated as a file with no stored version.
  auto stmt = conn.prepare("SELECT value FROM meta WHERE key = 'schema_version'");
  if (!stmt.ok()) return std::nullopt;
  auto row = stmt->step();
  if (!row.ok() || !*row || stmt->column_type(0) != SQLITE_TEXT) return std::nullopt;
  return parse_schema_version(stmt->column_text(0));
}

Result<sqlite::Connection> open_connection(const std::string& path, const char* pragmas) {
  QDB_ASSIGN(sqlite::Connection conn, sqlite::Connection::open(path));
  QDB_TRY(conn.execute_batch(pragmas));
  QDB_TRY(conn.poll_within_busy_timeout());
  // Without it the keyword source ranks every match of an expression.
  recall::register_rank_gate(conn);
  // Without it the keyword source steps the gated statement for each match.
  recall::register_phrase_walk(conn);
  return conn;
}

// The largest well-formed clock stamp this file holds, so a reopened engine
// never issues a stamp below one it already wrote.
std::optional<HlcTimestamp> latest_stored_stamp(sqlite::Connection& conn) {
  // Rows whose hlc is not a 16-byte blob are skipped, and SQLite orders blobs byte by byte, so
  // DESC LIMIT 1 picks the bytewise largest stamp.
  auto stmt = conn.prepare(
      "SELECT hlc FROM oplog WHERE typeof(hlc) = 'blob' AND length(hlc) = 16 "
      "ORDER BY hlc DESC LIMIT 1");
  if (!stmt.ok()) return std::nullopt;
  auto row = stmt->step();
  if (!row.ok() || !*row) return std::nullopt;
  return HlcTimestamp::from_bytes(stmt->column_blob(0));
}

Result<int64_t> count_rows(sqlite::Connection& conn, const char* sql) {
  QDB_ASSIGN(sqlite::Statement stmt, conn.prepare(sql));
  QDB_ASSIGN(bool row, stmt.step());
  // An aggregate always returns a row, but a missing one still counts as 0.
  return row ? stmt.column_int64(0) : 0;
}

}  // namespace

// Accepts only ASCII digits with an optional '+'. For example, "-1", " 5", "" and
// "18446744073709551616" (out of range for `from_chars`) all give nothing.
std::optional<uint64_t> parse_decimal_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// An unset or unparsable variable falls back to the default, so QUORBINDB_READ_POOL="abc" gives 4.
uint64_t parse_env_u64(const char* name, uint64_t default_value) {
  const char* raw = std::getenv(name);
  if (!raw) return default_value;
  return parse_decimal_u64(raw).value_or(default_value);
}

namespace {
// The embedder is attached only after a successful open; a failed open is passed through
// untouched.
Result<std::shared_ptr<QuorbinDB>> with_bundled_embedder(Result<std::shared_ptr<QuorbinDB>> db) {
  if (db.ok()) (*db)->auto_attach_bundled_embedder();
  return db;
}
}  // namespace

Result<std::shared_ptr<QuorbinDB>> QuorbinDB::open_new(const std::string& path,
                                                       size_t embedding_dim) {
  return with_bundled_embedder(open(path, embedding_dim, std::nullopt, std::nullopt));
}

Result<std::shared_ptr<QuorbinDB>> QuorbinDB::new_encrypted(const std::string& path,
                                                            size_t embedding_dim,
                                                            const Key32& master_key) {
  return with_bundled_embedder(open(path, embedding_dim, std::nullopt, master_key));
}

Result<std::shared_ptr<QuorbinDB>> QuorbinDB::with_default(const std::string& path) {
  return with_bundled_embedder(open(path, 64, std::nullopt, std::nullopt));
}

Result<std::shared_ptr<QuorbinDB>> QuorbinDB::open(const std::string& path, size_t embedding_dim,
                                                   const std::optional<std::string>& actor_id,
                                                   const std::optional<Key32>& master_key) {
  // These wrappers pass `attach_bundled_embedder` as false, because `with_bundled_embedder`
  // attaches the embedder after the open.
  return open(OpenOptions{path, embedding_dim, actor_id, master_key, false, {}});
}

Result<std::shared_ptr<QuorbinDB>> QuorbinDB::open(const OpenOptions& options) {
  const std::string& path = options.path;
  const size_t embedding_dim = options.embedding_dim;
  const std::optional<std::string>& actor_id = options.actor_id;
  const std::optional<Key32>& master_key = options.master_key;
  // The constructor is private, which rules out `make_shared`.
  std::shared_ptr<QuorbinDB> db(new QuorbinDB());  // private constructor
  db->path_ = path;
  db->embedding_dim_ = embedding_dim;
  db->hooks_ = options.hooks;

  QDB_ASSIGN(db->writer_, open_connection(path, kWriterPragmas));
  sqlite::Connection& conn = db->writer_;

  // A journal mode other than WAL is only worth a warning.
  std::string journal_mode;
  if (auto stmt = conn.prepare("PRAGMA journal_mode"); stmt.ok()) {
    if (auto row = stmt->step(); row.ok() && *row) journal_mode = stmt->column_text(0);
  }
  // Only the exact ":memory:" name is exempt from the warning, since an in-memory database does
  // not report "wal".
  if (journal_mode != "wal" && path != ":memory:") {
    log::warn(kLogTarget, "SQLite journal_mode pragma did not take effect",
              {{"expected", "wal"}, {"actual", journal_mode}, {"path", path}});
  }

  const std::optional<int> stored_version = read_schema_version(conn);
  int version = kSchemaVersion;
  // Migrations run only on a file that already has a version. A new file gets SCHEMA_SQL and
  // kSchemaVersion directly. For example, stored 20 with migrations reaching 25 stores 25, while
  // stored 30 stays 30.
  if (stored_version) {
    QDB_ASSIGN(int reached, migrations::run_migrations(conn, *stored_version));
    version = std::max({reached, *stored_version, kSchemaVersion});
  }
  QDB_TRY(conn.execute_batch(schema::SCHEMA_SQL));

  // Switching encryption on for a file that already holds plain memories would
  // leave rows no reader can decrypt: refuse before anything is written.
  std::optional<std::string> stored_dek;
  if (master_key) {
    // This is read once and reused below, so the emptiness check and the choice between generating
    // and unwrapping a key both see the same state.
    QDB_ASSIGN(stored_dek, get_meta(conn, "encrypted_dek"));
    if (!stored_dek) {
      QDB_ASSIGN(int64_t existing, count_rows(conn, "SELECT COUNT(*) FROM memories"));
      if (existing > 0) {
        return QuorbinDbError::encryption(
            "database already holds " + std::to_string(existing) +
            " unencrypted memories; encryption can only be switched on for an empty database");
      }
    }
  }

  QDB_TRY(seed_categories::populate_seed_categories(conn));
  QDB_TRY(moves::seed_registries_inner(conn));
  QDB_TRY(put_meta(conn, "schema_version", std::to_string(version)));

  // Actor id: given, stored, or new.
  if (actor_id) {
    QDB_TRY(put_meta(conn, "actor_id", *actor_id));
    db->actor_id_ = *actor_id;
  } else {
    QDB_ASSIGN(std::optional<std::string> stored, get_meta(conn, "actor_id"));
    if (stored) {
      db->actor_id_ = *stored;
    } else {
      db->actor_id_ = db->new_id();
      QDB_TRY(put_meta(conn, "actor_id", db->actor_id_));
    }
  }

  // Node id: stored and valid, or drawn (and stored only when none was stored).
  QDB_ASSIGN(std::optional<std::string> stored_node, get_meta(conn, "node_id"));
  // A stored value that does not parse, or is above UINT32_MAX (for example "5000000000"), gets a
  // new random id on every open; the bad value is not overwritten.
  if (!stored_node) {
    db->node_id_ = crypto::random_u32();
    QDB_TRY(put_meta(conn, "node_id", std::to_string(db->node_id_)));
  } else if (auto parsed = parse_decimal_u64(*stored_node); parsed && *parsed <= UINT32_MAX) {
    db->node_id_ = static_cast<uint32_t>(*parsed);
  } else {
    db->node_id_ = crypto::random_u32();
  }

  // Encryption.
  if (master_key) {
    Key32 dek;
    if (!stored_dek) {
      dek = encryption::generate_key();
      QDB_ASSIGN(std::vector<uint8_t> wrapped, encryption::wrap_dek(*master_key, dek));
      // Both keys land together or not at all.
      QDB_ASSIGN(sqlite::WriteSavepoint savepoint,
                 sqlite::WriteSavepoint::begin(conn, "enable_encryption"));
      Status written = put_meta(conn, "encrypted_dek", base64::encode(wrapped));
      if (written.ok()) {
        QDB_ASSIGN(sqlite::Statement stmt,
                   conn.prepare("INSERT OR REPLACE INTO meta (key, value) VALUES "
                                "('encryption_enabled', '1')"));
        auto done = stmt.execute();
        if (!done.ok()) written = std::move(done).error();
      }
      if (written.ok()) written = savepoint.release();
      // If the rollback fails, its error is dropped, and the first write error is the one
      // returned.
      if (!written.ok()) {
        (void)savepoint.rollback();
        return std::move(written).error();
      }
    } else {
      auto decoded = base64::decode(*stored_dek);
      // `decode` returns either a `DecodeError` or the bytes; once the error case is excluded, the
      // `std::get` below cannot throw.
      if (auto* err = std::get_if<base64::DecodeError>(&decoded)) {
        return QuorbinDbError::encryption("DEK base64: " + err->message);
      }
      QDB_ASSIGN(dek, encryption::unwrap_dek(*master_key, std::get<std::vector<uint8_t>>(decoded)));
    }
    db->encryption_ = EncryptionProvider::from_dek(dek);
  } else {
    QDB_ASSIGN(std::optional<std::string> enabled, get_meta(conn, "encryption_enabled"));
    // Opening a flagged file without a key stops here, before any cache or index is built from its
    // encrypted rows.
    if (enabled && *enabled == "1") {
      return QuorbinDbError::encryption("database is encrypted but no master_key provided");
    }
  }

  // These loads read through the writer after every write above, so they see the seeded rows.
  QDB_ASSIGN(db->scoring_cache_, load_scoring_cache(conn));
  QDB_ASSIGN(HnswIndex cold_index,
             build_vec_index_with_enc(conn, embedding_dim, db->encryption(),
                                      db->hooks_.hnsw_level_seed));
  QDB_ASSIGN(db->graph_index_, GraphIndex::build_from_db(conn));
  QDB_ASSIGN(db->active_sessions_, load_active_sessions(conn));

  // Read pool (none for in-memory databases, which a second connection cannot see).
  const uint64_t pool_size = is_memory_path(path) ? 0 : parse_env_u64("QUORBINDB_READ_POOL", 4);
  for (uint64_t i = 0; i < pool_size; ++i) {
    auto slot = std::make_unique<ReadSlot>();
    // If any slot fails to open, the whole open fails, and the slots already opened are dropped
    // with `db`.
    QDB_ASSIGN(slot->conn, open_connection(path, kReaderPragmas));
    db->read_pool_.push_back(std::move(slot));
  }
  if (pool_size > 0) {
    log::info(kLogTarget, "quorbindb-core: read connection pool initialized",
              {{"pool_size", std::to_string(pool_size)}});
  }

  {
    auto pending = count_rows(conn, "SELECT COUNT(*) FROM oplog WHERE applied = 0");
    // A failed count is treated as zero pending ops rather than failing the open.
    db->pending_ops_.store(pending.ok() ? *pending : 0);
  }

  const uint64_t delta_max = parse_env_u64("QUORBINDB_DELTA_MAX", 256);
  const uint64_t dirty_age = parse_env_u64("QUORBINDB_MAX_DIRTY_AGE_SECS", 60);
  db->vec_index_ = DeltaIndex::from_cold_with_age(
      std::move(cold_index), static_cast<size_t>(delta_max),
      std::chrono::seconds(static_cast<int64_t>(std::min<uint64_t>(dirty_age, INT64_MAX / 1'000'000'000))));

  {
    WriterLock lock(db->hot_vectors_lock_);
    db->hot_vectors_ = HotVectorMatrix(embedding_dim);
  }
  // The matrix is reset to the new dimension under the lock and only then filled.
  db->fill_hot_vectors();

  // Built only after `node_id_` is final, and advanced past the latest stored stamp so that new
  // stamps sort after old ones.
  db->hlc_ = HLC(db->node_id_);
  if (auto latest = latest_stored_stamp(conn)) db->hlc_.advance_to(*latest);
  if (options.attach_bundled_embedder) db->auto_attach_bundled_embedder();
  return db;
}

QuorbinDB::~QuorbinDB() = default;

Status QuorbinDB::close() {
  // Holding the writer mutex and setting `closed_` makes a second call return success without
  // closing again. Each slot is locked before it is closed, so no reader is mid-use; reader close
  // errors are dropped, and only the writer's status is returned.
  MutexLock lock(writer_mutex_);
  if (closed_) return {};
  closed_ = true;
  Status result = writer_.close();
  for (auto& slot : read_pool_) {
    MutexLock slot_lock(slot->mutex);
    (void)slot->conn.close();
  }
  return result;
}

Result<WriteScope> QuorbinDB::begin_write() {
  // The scope owns the lock from here: it unlocks on commit, on rollback, or
  // (when it cannot begin) on destruction right below.
  writer_mutex_.lock();
  WriteScope scope(*this, writer_mutex_, writer_);
  QDB_TRY(scope.open());
  return scope;
}

Result<WriteScope> QuorbinDB::begin_write_on_reader() {
  // Without a pool this is an ordinary write on the writer connection.
  if (read_pool_.empty()) return begin_write();
  // Writer mutex first, then a read slot: a read connection is never held
  // while waiting for the writer mutex, so waiting for a slot under it cannot
  // close a cycle.
  writer_mutex_.lock();
  auto [slot, reader] = lock_read_slot();
  WriteScope scope(*this, writer_mutex_, slot->conn);
  // Moving the slot lock into the scope keeps the slot reserved until the scope ends.
  scope.reader_lock_ = std::move(reader);
  QDB_TRY(scope.open());
  return scope;
}

// The guard holds the writer mutex for as long as the caller keeps it.
ConnectionGuard QuorbinDB::conn() { return ConnectionGuard(std::unique_lock(writer_mutex_), writer_); }

// Callers check that `read_pool_` is non-empty first, because its size is the divisor below.
std::pair<QuorbinDB::ReadSlot*, std::unique_lock<Mutex>> QuorbinDB::lock_read_slot() {
  // Concurrent callers still each get their own while one is free.
  for (const std::unique_ptr<ReadSlot>& slot : read_pool_) {
    std::unique_lock lock(slot->mutex, std::try_to_lock);
    if (lock.owns_lock()) return {slot.get(), std::move(lock)};
  }
  // If every slot is busy, the atomic cursor spreads blocking waits round-robin. For example, with
  // 4 slots and a cursor of 6, the caller waits on slot 2.
  ReadSlot* slot = read_pool_[read_cursor_.fetch_add(1) % read_pool_.size()].get();
  return {slot, std::unique_lock(slot->mutex)};
}

ConnectionGuard QuorbinDB::read_conn() {
  if (read_pool_.empty()) return conn();
  auto [slot, lock] = lock_read_slot();
  return ConnectionGuard(std::move(lock), slot->conn);
}

Result<std::optional<std::string>> QuorbinDB::get_meta(sqlite::Connection& conn,
                                                       const std::string& key) {
  QDB_ASSIGN(sqlite::Statement stmt, conn.prepare("SELECT value FROM meta WHERE key = ?1"));
  QDB_TRY(stmt.bind(1, key));
  QDB_ASSIGN(bool row, stmt.step());
  // A missing key gives an empty optional, not an error; only a failed prepare, bind or step is an
  // error.
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(stmt.column_text(0));
}

Result<std::unordered_map<std::string, std::string>> QuorbinDB::load_active_sessions(
    sqlite::Connection& conn) {
  std::unordered_map<std::string, std::string> sessions;
  auto stmt = conn.prepare("SELECT namespace, session_id FROM sessions WHERE status = 'active'");
  // A failed prepare gives an empty map rather than an error. There is one entry per namespace, so
  // a later active row for the same namespace replaces the earlier one.
  if (!stmt.ok()) return sessions;
  for (;;) {
    QDB_ASSIGN(bool row, stmt->step());
    if (!row) break;
    sessions[stmt->column_text(0)] = stmt->column_text(1);
  }
  return sessions;
}

// The view takes the lock in its constructor and keeps it for its lifetime; thread-safety analysis
// cannot follow a lock acquired this way, hence the opt-out.
ScoringCacheView::ScoringCacheView(const QuorbinDB& db) QDB_NO_THREAD_SAFETY_ANALYSIS
    : lock_(db.scoring_cache_lock_),
      rows_(db.scoring_cache_),
      removals_(db.scoring_cache_removals_) {}

HotVectorsView::HotVectorsView(const QuorbinDB& db) QDB_NO_THREAD_SAFETY_ANALYSIS
    : lock_(db.hot_vectors_lock_), rows_(db.hot_vectors_.rows()) {}

GraphIndexView::GraphIndexView(const QuorbinDB& db) QDB_NO_THREAD_SAFETY_ANALYSIS
    : lock_(db.graph_index_lock_),
      index_(db.graph_index_) {}

ScoringCacheView QuorbinDB::read_scoring_cache() const { return ScoringCacheView(*this); }

GraphIndexView QuorbinDB::read_graph_index() const { return GraphIndexView(*this); }

std::optional<std::string> QuorbinDB::active_session(const std::string& ns) const {
  ReaderLock lock(sessions_lock_);
  auto it = active_sessions_.find(ns);
  if (it == active_sessions_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> QuorbinDB::active_session_ids() const {
  std::vector<std::string> ids;
  {
    ReaderLock lock(sessions_lock_);
    ids.reserve(active_sessions_.size());
    for (const auto& [ns, session_id] : active_sessions_) ids.push_back(session_id);
  }
  // The ids are copied under the shared lock and sorted after it is released, so the order is
  // deterministic and the lock is held briefly.
  std::sort(ids.begin(), ids.end());
  return ids;
}

void QuorbinDB::set_active_sessions(std::unordered_map<std::string, std::string> sessions) {
  WriterLock lock(sessions_lock_);
  active_sessions_ = std::move(sessions);
}

Result<std::vector<uint8_t>> QuorbinDB::decrypt_embedding(std::span<const uint8_t> bytes) const {
  // Without encryption the bytes are copied back unchanged.
  if (encryption_) return encryption_->decrypt_bytes(bytes);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

double QuorbinDB::now_secs() const {
  return hooks_.now_secs ? hooks_.now_secs() : time::now_secs();
}

std::string QuorbinDB::new_id() const { return hooks_.new_id ? hooks_.new_id() : id::new_id(); }

namespace {
uint64_t millis_of(double secs) {
  // Zero and negative times give 0, and fractions are truncated, so 1.2345 seconds gives 1234.
  return secs <= 0.0 ? 0 : static_cast<uint64_t>(secs * 1000.0);
}
}  // namespace

HlcTimestamp QuorbinDB::tick_hlc() {
  // Stamps are serialised by `hlc_mutex_`. With a `now_secs` hook, the clock is driven by the
  // hook's time in milliseconds; otherwise it reads its own clock.
  MutexLock lock(hlc_mutex_);
  return hooks_.now_secs ? hlc_.tick_at(millis_of(hooks_.now_secs())) : hlc_.tick();
}

Result<HlcTimestamp> QuorbinDB::merge_hlc(const HlcTimestamp& remote) {
  MutexLock lock(hlc_mutex_);
  return hooks_.now_secs ? hlc_.recv_at(remote, millis_of(hooks_.now_secs())) : hlc_.recv(remote);
}

}  // namespace quorbindb
