// QuorbinDB: the engine handle of one open database. It owns the writer
// connection, the read pool, the clock, the cipher and every in-memory
// structure derived from the file. Operations are member functions, grouped by
// file under core/engine/. Shared between threads through std::shared_ptr.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/encryption.h"
#include "core/base/hlc.h"
#include "core/error/result.h"
#include "core/base/types.h"
#include "core/base/scoring.h"
#include "core/embedder/embedder.h"
#include "core/engine/cache.h"
#include "core/engine/hot_vectors.h"
#include "core/engine/write_scope.h"
#include "core/knowledge/graph_index.h"
#include "core/vector/delta_index.h"
#include "core/platform/json.h"
#include "core/platform/mutex.h"
#include "core/platform/sqlite.h"

namespace quorbindb {

// Holds a connection's mutex for as long as the caller uses the connection.
class ConnectionGuard {
 public:
  ConnectionGuard(std::unique_lock<Mutex> lock, sqlite::Connection& conn)
      : lock_(std::move(lock)), conn_(&conn) {}
  sqlite::Connection& operator*() const { return *conn_; }
  sqlite::Connection* operator->() const { return conn_; }
  sqlite::Connection& get() const { return *conn_; }

 private:
  std::unique_lock<Mutex> lock_;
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

// Seams that make a run reproducible in tests: a clock, an id source and a
// seed for the vector index's level draws. Production leaves them empty, and
// the engine then reads the wall clock, draws UUIDv7 ids and seeds from the OS.
struct EngineHooks {
  std::function<double()> now_secs;
  std::function<std::string()> new_id;
  std::optional<uint64_t> hnsw_level_seed;
  // Recall scores every candidate in full at once, instead of ranking the
  // importance sweep's by bounds first: the reference the faster way is
  // checked against.
  bool eager_recall_scores = false;
};

// How to open a database.
struct OpenOptions {
  std::string path;
  size_t embedding_dim = 64;
  std::optional<std::string> actor_id;  // stored when given, else the stored or a new one
  std::optional<Key32> master_key;      // encrypts at rest when given
  bool attach_bundled_embedder = true;  // the built-in embedder when the dimension is 64
  EngineHooks hooks;
};

class QuorbinDB;

// The scoring cache, read under its read lock for the view's lifetime.
class ScoringCacheView {
 public:
  ScoringCacheView(const ScoringCacheView&) = delete;
  ScoringCacheView& operator=(const ScoringCacheView&) = delete;
  const ScoringCache& rows() const { return rows_; }
  // Rows ever removed; while it stands still between two views, slots
  // taken from the first still hold the same rids (only removal frees one).
  uint64_t removals() const { return removals_; }

 private:
  friend class QuorbinDB;
  explicit ScoringCacheView(const QuorbinDB& db);
  ReaderLock lock_;
  const ScoringCache& rows_;
  uint64_t removals_;
};

// The hot-vector matrix, read under its read lock for the view's lifetime.
class HotVectorsView {
 public:
  HotVectorsView(const HotVectorsView&) = delete;
  HotVectorsView& operator=(const HotVectorsView&) = delete;
  const HotVectorRows& rows() const { return rows_; }

 private:
  friend class QuorbinDB;
  explicit HotVectorsView(const QuorbinDB& db);
  ReaderLock lock_;
  HotVectorRows rows_;
};

// The knowledge graph index, read under its read lock for the view's lifetime.
class GraphIndexView {
 public:
  GraphIndexView(const GraphIndexView&) = delete;
  GraphIndexView& operator=(const GraphIndexView&) = delete;
  const GraphIndex& index() const { return index_; }

 private:
  friend class QuorbinDB;
  explicit GraphIndexView(const QuorbinDB& db);
  ReaderLock lock_;
  const GraphIndex& index_;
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
  // No other thread can see the handle while it is built, so its state is
  // filled without the locks that guard it later.
  static Result<std::shared_ptr<QuorbinDB>> open(const OpenOptions& options)
      QDB_NO_THREAD_SAFETY_ANALYSIS;

  QuorbinDB(const QuorbinDB&) = delete;
  QuorbinDB& operator=(const QuorbinDB&) = delete;
  ~QuorbinDB();

  // Closes the writer (reporting SQLite's refusal) and every read connection.
  // The caller must hold the only reference; the handle is unusable afterwards.
  Status close();
  bool is_closed() const { return closed_; }

  // One atomic write: the writer mutex, the writer connection and a
  // transaction (or savepoint) that the steps of several operations share.
  // See write_scope.h for the contract. Fails when the transaction cannot
  // begin (a database locked by another process past the busy timeout).
  Result<WriteScope> begin_write() QDB_NO_THREAD_SAFETY_ANALYSIS;
  // The same on a read connection of the pool, held with the writer mutex
  // until the scope ends (the writer connection when there is no pool).
  // Recall reinforces there: the pages it has just read stay in that
  // connection's cache, which another connection's commit would empty.
  Result<WriteScope> begin_write_on_reader() QDB_NO_THREAD_SAFETY_ANALYSIS;
  // The writer connection under the writer mutex (not re-entrant), for
  // statements that need no transaction of their own.
  ConnectionGuard conn() QDB_NO_THREAD_SAFETY_ANALYSIS;
  // A read connection (the first free one; when all are busy, waits on them
  // in turn), or the writer when there is no pool.
  ConnectionGuard read_conn();
  size_t read_pool_size() const { return read_pool_.size(); }

  static Result<std::optional<std::string>> get_meta(sqlite::Connection& conn,
                                                     const std::string& key);
  static Result<std::unordered_map<std::string, std::string>> load_active_sessions(
      sqlite::Connection& conn);

  // Stored embeddings decrypt under the data key; without one they pass as they are.
  Result<std::vector<uint8_t>> decrypt_embedding(std::span<const uint8_t> bytes) const;

  // Clock and ids, through the hooks when a test installed them.
  double now_secs() const;
  std::string new_id() const;
  // Stamps of the hybrid logical clock (the clock mutex is a leaf: taken
  // inside the writer mutex, never around another lock).
  HlcTimestamp tick_hlc() QDB_EXCLUDES(hlc_mutex_);
  // Refuses (InvalidHlc, clock unchanged) a stamp too far ahead of the wall clock.
  Result<HlcTimestamp> merge_hlc(const HlcTimestamp& remote) QDB_EXCLUDES(hlc_mutex_);

  // Operation log. Payloads are given in clear; under a key every field but
  // those the engine keeps clear for its op type is stored sealed
  // (core/engine/sealing.h). A pending payload is stored as given: its only
  // writer puts the memory's stored, already sealed text in it.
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
  uint64_t visible_seq(const std::string& ns) const;
  int64_t pending_ops() const { return pending_ops_.load(); }

  // Read views of the in-memory structures. Each holds its structure's read
  // lock for as long as it lives: keep it short, and take no writer mutex
  // while one is alive (writers take these locks only after releasing it).
  ScoringCacheView read_scoring_cache() const;
  GraphIndexView read_graph_index() const;
  // The hot-vector matrix, first brought up to date for `cache` (the rows of
  // a ScoringCacheView the caller holds) from the vector index.
  HotVectorsView read_hot_vectors(const ScoringCache& cache) const
      QDB_EXCLUDES(hot_vectors_lock_);
  // Changes one cached scoring row in place under the cache's write lock;
  // false when the rid is not cached.
  template <typename Fn>
  bool update_cached_row(const std::string& rid, Fn&& fn) {
    WriterLock lock(scoring_cache_lock_);
    return scoring_cache_.update(rid, std::forward<Fn>(fn));
  }

  // The namespace's active session id, from the in-memory map.
  std::optional<std::string> active_session(const std::string& ns) const;
  // Every active session id of the in-memory map, in byte order.
  std::vector<std::string> active_session_ids() const;

  Result<EngineStats> stats(const std::optional<std::string>& ns);

  // ---- indices.cpp (vector and graph index building, embedder attachment) ----
  // A new HNSW index of every hot, live memory whose vector has `dim` values
  // (decrypted under `key` when given).
  static Result<HnswIndex> build_vec_index_with_enc(
      sqlite::Connection& conn, size_t dim, const EncryptionProvider* key,
      std::optional<uint64_t> level_seed = std::nullopt);
  // Rebuilds the snapshot from the table; returns the vectors it holds.
  Result<uint64_t> rebuild_vec_index();
  // Installs the built-in 64-dimension embedder when the engine dimension is 64.
  void auto_attach_bundled_embedder();
  // Replaces the engine's embedder (the caller holds the only reference).
  void set_embedder(std::shared_ptr<const Embedder> embedder);
  Status set_embedder_named(std::string_view name);  // a downloaded model of the engine's dim
  bool has_embedder() const { return static_cast<bool>(embedder_); }
  std::shared_ptr<const Embedder> embedder() const { return embedder_; }
  // The installed embedder's vector for one text.
  Result<std::vector<float>> embed(std::string_view text) const;
  // The vector index locks itself; writers change it only through a write
  // scope's queue.
  const DeltaIndex& vec_index() const { return *vec_index_; }

  // ---- graph_ops.cpp (relations, entities, aliases, memory-entity links) ----
  // Upserts the claim (src, dst, rel_type) and both entities, updates the
  // graph index, links the active memories naming either end and logs
  // "relate". Returns the id of the stored claim: a fresh id for a new
  // relation, the existing claim's id when the upsert kept one.
  Result<std::string> relate(const std::string& src, const std::string& dst,
                             const std::string& rel_type, double weight);
  // Live relations whose src or dst is exactly `entity`, in table order.
  Result<std::vector<Edge>> get_edges(const std::string& entity);
  // Entities whose name is LIKE %pattern% and whose type equals entity_type
  // (each filter only when given), most recently seen first; limit < 0: all.
  Result<std::vector<Entity>> search_entities(const std::optional<std::string>& pattern,
                                              const std::optional<std::string>& entity_type,
                                              int64_t limit);
  // The canonical name of `alias` in `ns`, else in 'default', else `alias`.
  // Never fails: any lookup failure counts as not found.
  std::string resolve_alias(const std::string& alias, const std::string& ns);
  // Replaces the graph index by a fresh build; returns its entity count. On
  // error the current index stays.
  Result<uint64_t> rebuild_graph_index();
  // Links a memory and an entity in memory_entities and the index; neither
  // needs to exist. Logs nothing.
  Status link_memory_entity(const std::string& memory_rid, const std::string& entity_name);
  // Links every active memory to every entity its text names; returns the
  // number of (memory, entity) mentions found, already linked ones included.
  Result<uint64_t> backfill_memory_entities();
  // Links the active memories not yet linked to either name that mention it.
  Status backfill_memory_entities_for(const std::array<std::string, 2>& names);

  // ---- record.cpp (record, record_batch) ----
  // Stores one memory (encrypted under the data key) and makes it visible to
  // vector search, scoring and replication; returns its rid. The memory is
  // linked to every stored entity its text mentions, in the same write.
  // Every refusal the indexes or the operation log could give comes before
  // the row is written, so a failed call leaves no memory behind.
  Result<std::string> record(const RecordInput& input);
  // Stores every input in one savepoint with its entity links and logs one
  // "record_batch" row; returns the rids in input order. Without a data key
  // the texts' heuristic entities are stored and linked too; under one only
  // stored entities are linked, so no word of a sealed text is kept in clear.
  // All or nothing for the rows: a failure inside the savepoint leaves none
  // of the batch.
  Result<std::vector<std::string>> record_batch(const std::vector<RecordInput>& inputs);
  // Refuses a vector whose length differs from the vector index's dimension.
  Status check_vector_dim(size_t len) const;

  // ---- lifecycle.cpp (get, list_memories, forget, correct) ----
  // The memory with this rid whatever its status, decrypted; none when unknown.
  // Reading changes nothing.
  Result<std::optional<Memory>> get(const std::string& rid);
  // A page of active memories matching the filters, newest first unless
  // sort_by is "importance" or "last_access", with the count of all matches.
  Result<std::pair<std::vector<Memory>, int64_t>> list_memories(const ListOptions& options);
  // Soft delete: true when this call tombstoned the memory.
  Result<bool> forget(const std::string& rid);
  // Records new_text as a successor inheriting the original's fields, forgets
  // the original, carries its relations over and logs "correct".
  Result<CorrectionResult> correct(const CorrectInput& input);

  // ---- session.cpp (sessions) ----
  // Starts an active session for (ns, client_id) and makes it the namespace's
  // recording target; a second active one for the pair is a SessionConflict.
  Result<std::string> session_start(const std::string& ns, const std::string& client_id,
                                    const json::Value& metadata);
  // Ends a session with a fresh count, mean valence and up to 20 topics; an
  // already ended or abandoned session keeps its row but is summarised again.
  Result<SessionSummary> session_end(const std::string& session_id,
                                     const std::optional<std::string>& summary);
  // The pair's active session as stored in the table.
  Result<std::optional<Session>> active_session(const std::string& ns,
                                                const std::string& client_id);
  // The pair's sessions of every status, newest start first; limit < 0: all.
  Result<std::vector<Session>> session_history(const std::string& ns,
                                               const std::string& client_id, int64_t limit);
  // Abandons every active session started more than max_age_hours ago and
  // reloads the active-session map when any changed; returns how many.
  Result<uint64_t> session_abandon_stale(double max_age_hours);

  // ---- temporal_helpers.cpp (decay, stale, upcoming, entity profile, relationship depth) ----
  // Read-only views: none writes, logs or reinforces. Texts and metadata
  // come back decrypted.
  // Active memories (either tier) whose decayed importance is strictly below
  // threshold, in table order, unbounded.
  Result<std::vector<DecayedMemory>> decay(double threshold);
  // Active memories of importance >= 0.3 not accessed for `days` days, most
  // important first; every namespace when ns is none.
  Result<std::vector<Memory>> stale(double days, uint64_t limit,
                                    const std::optional<std::string>& ns);
  // Active memories due between now and now + days (both inclusive), soonest first.
  Result<std::vector<Memory>> upcoming(double days, uint64_t limit,
                                       const std::optional<std::string>& ns);
  // The entity's active memories created in the last `days` days, summarised.
  // The name matches exactly; an unknown entity is a Database no-rows error.
  Result<EntityProfile> entity_profile(const std::string& entity, double days,
                                       const std::optional<std::string>& ns);
  // Sessions, mentions, domains, connections and relation types folded into a
  // score in [0, 1]; only the two memory counts honour ns. An unknown entity
  // is NotFound "entity: {name}".
  Result<RelationshipDepth> relationship_depth(const std::string& entity,
                                               const std::optional<std::string>& ns);

  // ---- storage.cpp (archive, hydrate, evict) ----
  // Moves a hot active memory to the cold tier (one zstd frame, encrypted
  // under the data key) and out of vector search; false when there is none.
  Result<bool> archive(const std::string& rid);
  // Moves a cold memory back to the hot tier, whatever its status, and back
  // into vector search unless it was forgotten; false when there is none.
  // A vector the index would refuse fails before the row changes.
  Result<bool> hydrate(const std::string& rid);
  // Archives the lowest-scored hot active memories until at most max_active
  // stay hot; returns the rids it archived, in order.
  Result<std::vector<std::string>> evict(uint64_t max_active);

  // ---- recall.cpp (recall and its candidate sources) ----
  // The best options.top_k memories for the query by the composite score,
  // best first, each with its explanations, text and metadata (decrypted).
  // Every filter of `options` holds for every result. Reinforces the results
  // (half-life, last access, access count, a "reinforce" row) unless
  // options.skip_reinforce. No vector hit at all gives an empty list.
  Result<std::vector<RecallResult>> recall(std::span<const float> query_embedding,
                                           const RecallOptions& options);
  // rid -> stored embedding as little-endian f32 bytes: decrypted under the
  // data key, cold-tier frames decompressed (a frame that does not decompress
  // is left out, as are unknown rids and NULL embeddings). Any number of rids.
  Result<std::unordered_map<std::string, std::vector<uint8_t>>> fetch_embeddings_by_rids(
      std::span<const std::string> rids);

  // ---- recall_response.cpp (response, refinement, query builder) ----
  // Recall with the same arguments, its results unchanged, wrapped with a
  // confidence in [0, 1], the reasons for it, a summary of the retrieval and,
  // when confidence < 0.6, hints for a better query. Only recall can fail.
  Result<RecallResponse> recall_with_response(std::span<const float> query_embedding,
                                              const RecallOptions& options);
  // A follow-up recall with the normalised blend 0.4 x original + 0.6 x
  // refinement (over the shorter length), never reinforcing. The results the
  // caller already has (original_rids) are left out before the response is
  // built, so confidence, reasons, summary and hints describe what returns.
  Result<RecallResponse> recall_refine(std::span<const float> original_query_embedding,
                                       std::span<const float> refinement_embedding,
                                       std::span<const std::string> original_rids,
                                       const RefineOptions& options);
  // Recall with the fields of the record.
  Result<std::vector<RecallResult>> query(RecallQuery query);

  // ---- feedback.cpp (recall feedback, learned weights) ----
  // Stores one judgement of a recall hit and counts it; nothing is validated.
  Status recall_feedback(const FeedbackInput& input);
  // Successful recall_feedback calls as counted in learned_weights; 0 on any failure.
  int64_t feedback_count();
  // The learned_weights row, or the defaults when it is missing.
  Result<LearnedWeights> load_learned_weights();

  // ---- learning.cpp (weight learning) ----
  // Writes the weights and generation as given; a missing row writes nothing.
  Status save_learned_weights(const LearnedWeights& weights);
  // One pass of coordinate search over the stored feedback; true when new
  // weights (generation + 1) were saved.
  Result<bool> run_learning();

  // ---- procedural.cpp (procedural memory) ----
  // Records how a task was done: a "procedural" memory whose importance and
  // certainty are the effectiveness clamped to [0, 1] (the metadata keeps it
  // as given), half-life 28 days, source "inference". Returns record's result.
  Result<std::string> record_procedural(const ProceduralInput& input);
  // Recall restricted to active procedural memories, never reinforcing what
  // it finds; graph expansion runs only when query_text is given.
  Result<std::vector<RecallResult>> surface_procedural(std::span<const float> query_embedding,
                                                       const ProceduralQuery& query);
  // Moves an active procedural memory's importance and certainty to
  // 0.7 x old + 0.3 x outcome (clamped to [0, 1]), refreshes last_access and
  // logs "reinforce_procedural". False, with nothing written, when no active
  // procedural memory has this rid.
  Result<bool> reinforce_procedural(const std::string& rid, double outcome);
  // Active procedural memories per domain (of one namespace when given):
  // count and mean importance, most numerous domain first.
  Result<std::vector<ProceduralStat>> procedural_stats(const std::optional<std::string>& ns);

  // ---- conflict.cpp (conflict reads, resolution, dismissal) ----
  // The conflict with this id, whatever its status; none when no row has it.
  Result<std::optional<Conflict>> get_conflict(const std::string& conflict_id);
  // Conflicts of every status matching each given filter, most severe
  // priority first (a priority none of the four sorts before "critical"),
  // newest first within one; at most query.limit.
  Result<std::vector<Conflict>> get_conflicts(const ConflictQuery& query);
  // Settles an open conflict by input.strategy. All or nothing: a refusal or
  // a failed table step leaves the memories and the conflict as they were.
  // A winner_rid that names neither side is refused; a side that names no
  // memory is never forgotten.
  Result<ConflictResolutionResult> resolve_conflict(const std::string& conflict_id,
                                                    const ConflictResolutionInput& input);
  // Closes an open conflict without touching a memory and logs it; a conflict
  // no longer open keeps its row (the row is still logged). An unknown id is
  // NotFound and logs nothing.
  Status dismiss_conflict(const std::string& conflict_id, const std::optional<std::string>& note);

  // ---- cognition.cpp (think pass, trigger reads and moves) ----
  // One cognition pass: expires overdue triggers, gathers the triggers of the
  // detectors, retrained weights and a returning user, stores those not in
  // their cooldown, stamps meta last_think_at and logs "think". The result
  // lists the stored triggers most urgent first, at most max_triggers (the
  // ones cut are stored all the same). No transaction: a failing step ends
  // the pass and the earlier steps' writes stay.
  Result<ThinkResult> think(const ThinkConfig& config);
  // Pending triggers, most urgent first.
  Result<std::vector<PersistedTrigger>> get_pending_triggers(uint64_t limit);
  // Triggers of every status, newest first, of one exact type string when given.
  Result<std::vector<PersistedTrigger>> get_trigger_history(
      const std::optional<std::string>& trigger_type, uint64_t limit);
  // The life-cycle moves; each is true when the row moved (and the move was
  // logged), false when no row with this id was in a status that allows it.
  Result<bool> deliver_trigger(const std::string& trigger_id);      // pending
  Result<bool> acknowledge_trigger(const std::string& trigger_id);  // delivered
  Result<bool> act_on_trigger(const std::string& trigger_id);       // delivered, acknowledged
  Result<bool> dismiss_trigger(const std::string& trigger_id);  // pending, delivered, acknowledged
  // Substitution categories ready to grow, one trigger each (stores nothing).
  Result<std::vector<Trigger>> check_gossip_triggers();
  // Stored patterns of one type and/or status when given, most confident first.
  Result<std::vector<Pattern>> get_patterns(const std::optional<std::string>& pattern_type,
                                            const std::optional<std::string>& status,
                                            uint64_t limit);
  // The personality profile: stored traits by name; a new derivation (traits
  // in the order warmth, depth, energy, attentiveness); one trait set by hand
  // (false for an unknown name).
  Result<PersonalityProfile> get_personality();
  Result<PersonalityProfile> derive_personality();
  Result<bool> set_personality_trait(const std::string& name, double score);

  // ---- categories.cpp (substitution categories, conflict reclassification) ----
  // Every statement runs on the writer under its mutex, held per statement;
  // rows written by one call share one RowStamp, and its operation-log row
  // comes last with its own later stamp.
  // The category of an active member equal to `token` (no case folding:
  // callers pass lowercase words). With several, any one of them. Never
  // fails: a failed lookup finds nothing.
  std::optional<CategoryRef> find_member_category(const std::string& token);
  // The named category's members of every status, highest confidence first,
  // ties by token; an empty list when no category has the name.
  Result<std::vector<SubstitutionMember>> substitution_members(const std::string& category_name);
  // Inserts one member, "pending" when its source is exactly "llm_suggested",
  // else "active"; true when a row went in. A token the category already has
  // or a confidence outside [0, 1] inserts nothing and is no error; an
  // unknown category id fails on the foreign key. Logs nothing.
  Result<bool> add_member_to_category(const CategoryMemberInput& member, const RowStamp& stamp);
  // Adds (token, confidence) pairs, lowercased, to the named category,
  // creating it ("active", logged "category_create") when no category has the
  // name; logs "member_add" even when nothing went in. Returns the inserts.
  Result<uint64_t> learn_category_members(
      const std::string& category_name,
      std::span<const std::pair<std::string, double>> members, const std::string& source);
  // Deletes every member whose source is not "seed" and puts back at once the
  // missing seed members of a built-in category; logs "category_reset".
  // Returns the number deleted. NotFound "category: {name}" for an unknown name.
  Result<uint64_t> reset_category_to_seed(const std::string& category_name);
  // Every category by name, with its count of active members.
  Result<std::vector<SubstitutionCategory>> substitution_categories();
  // Sets the conflict's type and the type's priority ("low" for a text that
  // names no kind), and learns from the words in which its two memories
  // differ: confirms members of a category both sides name, adds a lone
  // unexplained word to the category of the word it replaced, and makes a
  // provisional category of a pair of words seen in an earlier
  // reclassification. Logs "conflict_reclassify". NotFound "conflict: {id}"
  // for an unknown id.
  Result<ReclassifyResult> reclassify_conflict(const std::string& conflict_id,
                                               const std::string& new_type);
  // "conflict_reclassify" rows whose diffs hold both tokens, each inside any
  // word of either side (LIKE wildcards in a token match only themselves).
  // A failure counts 0.
  int64_t count_reclassify_pair_occurrences(const std::string& token_a,
                                            const std::string& token_b);

  const std::string& actor_id() const { return actor_id_; }
  uint32_t node_id() const { return node_id_; }
  size_t embedding_dim() const { return embedding_dim_; }
  const std::string& path() const { return path_; }
  const EncryptionProvider* encryption() const {
    return encryption_ ? &*encryption_ : nullptr;
  }

 private:
  friend class WriteScope;
  friend class ScoringCacheView;
  friend class GraphIndexView;
  friend class HotVectorsView;
  friend struct EngineTestAccess;  // tests reach the internals they check

  // Scoring cache upkeep, under its write lock.
  void cache_insert(std::string rid, ScoringRow row) QDB_EXCLUDES(scoring_cache_lock_);
  void cache_remove(const std::string& rid) QDB_EXCLUDES(scoring_cache_lock_);
  void cache_mark_consolidated(const std::string& rid, double factor)
      QDB_EXCLUDES(scoring_cache_lock_);
  void set_active_sessions(std::unordered_map<std::string, std::string> sessions)
      QDB_EXCLUDES(sessions_lock_);
  void bump_visible_seq(const std::string& ns, uint64_t seq);
  uint64_t next_write_seq() { return write_seq_.fetch_add(1) + 1; }
  DeltaIndex& vec_index_mut() { return *vec_index_; }
  // After the vector index changed the vector of `rid`: its row of the
  // hot-vector matrix is read again on next use.
  void note_vector_change(std::string_view rid)
      QDB_EXCLUDES(scoring_cache_lock_, hot_vectors_lock_);
  void forget_hot_vector(std::string_view rid) QDB_REQUIRES_SHARED(scoring_cache_lock_)
      QDB_EXCLUDES(hot_vectors_lock_);
  // Reads every cached memory's vector from the vector index into the
  // hot-vector matrix, so the first recall after open or a rebuild does not.
  void fill_hot_vectors() QDB_EXCLUDES(scoring_cache_lock_, hot_vectors_lock_);

  struct ReadSlot {
    Mutex mutex;
    sqlite::Connection conn;
  };
  // A read slot with its mutex held: the first free one, so that one caller
  // at a time keeps the same connection and its warm page cache; when all
  // are busy, waits on them in turn. Only with a pool.
  std::pair<ReadSlot*, std::unique_lock<Mutex>> lock_read_slot();

  // Moves the pending-row count by `delta`, never below zero (other handles
  // may have settled rows this one counted).
  void add_pending_ops(int64_t delta);
  // The delta index's refusal of `appends` new vectors, before any is written.
  Status check_vector_room(size_t appends) const;
  // The stored entities (rows of entities) whose names `text` mentions, in
  // index order. Taken under the graph read lock, so never call it while
  // holding the writer mutex.
  std::vector<std::string> stored_entities_mentioned(std::string_view text) const;

  QuorbinDB() = default;

  std::string path_;
  size_t embedding_dim_ = 0;
  EngineHooks hooks_;
  std::string actor_id_;
  uint32_t node_id_ = 0;
  bool closed_ = false;

  mutable Mutex writer_mutex_;
  sqlite::Connection writer_ QDB_GUARDED_BY(writer_mutex_);
  std::vector<std::unique_ptr<ReadSlot>> read_pool_;
  std::atomic<size_t> read_cursor_{0};

  Mutex hlc_mutex_;
  HLC hlc_ QDB_GUARDED_BY(hlc_mutex_){0};

  std::optional<EncryptionProvider> encryption_;
  std::shared_ptr<const Embedder> embedder_;

  mutable SharedMutex scoring_cache_lock_;
  ScoringCache scoring_cache_ QDB_GUARDED_BY(scoring_cache_lock_);
  // Rows ever removed. While it stands still, pointers to cached rows stay
  // valid: the map's nodes never move, and an update changes a row in place.
  uint64_t scoring_cache_removals_ QDB_GUARDED_BY(scoring_cache_lock_) = 0;

  std::unique_ptr<DeltaIndex> vec_index_;
  // Taken after the scoring cache's lock when both are held.
  mutable SharedMutex hot_vectors_lock_;
  mutable HotVectorMatrix hot_vectors_ QDB_GUARDED_BY(hot_vectors_lock_){0};

  // Writers take the graph lock only after releasing the writer mutex:
  // recall holds the read lock while it waits for a connection.
  mutable SharedMutex graph_index_lock_;
  GraphIndex graph_index_ QDB_GUARDED_BY(graph_index_lock_);

  mutable SharedMutex sessions_lock_;
  std::unordered_map<std::string, std::string> active_sessions_ QDB_GUARDED_BY(sessions_lock_);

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
