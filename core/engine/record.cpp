// The write paths of new memories: one at a time (record) and in batches
// (record_batch).
//
// Both run as steps of a write scope: the memory rows and their
// operation-log rows commit together, and the delta index, the visible
// sequence, the scoring cache and the graph index learn of them only after
// the commit. Everything those in-memory updates could refuse (a vector of
// the wrong length, a full delta index) is checked before the rows are
// written, so an update after the commit never fails.
#include <algorithm>
#include <charconv>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "core/base/embedding_codec.h"
#include "core/base/input_checks.h"
#include "core/engine/quorbindb.h"
#include "core/id.h"
#include "core/knowledge/graph.h"
#include "core/platform/log.h"
#include "core/time.h"
#include "core/vector/delta_index.h"
#include "core/vector/vector_math.h"

namespace quorbindb {

namespace {

constexpr const char* kLogTarget = "quorbindb::engine::record";
constexpr const char* kAuditTarget = "quorbindb::audit::extraction";

constexpr std::string_view kInsertMemory =
    "INSERT INTO memories (rid, type, text, embedding, created_at, updated_at, importance, "
    "half_life, last_access, valence, metadata, namespace, certainty, domain, source, "
    "emotional_state) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
    "?16)";
// A memory made elsewhere keeps the row already held under its rid.
constexpr std::string_view kAdoptMemory =
    "INSERT INTO memories (rid, type, text, embedding, created_at, updated_at, importance, "
    "half_life, last_access, valence, metadata, namespace, certainty, domain, source, "
    "emotional_state) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
    "?16) ON CONFLICT(rid) DO NOTHING";
constexpr std::string_view kAttachSession = "UPDATE memories SET session_id = ?1 WHERE rid = ?2";
constexpr std::string_view kCountInSession =
    "UPDATE sessions SET memory_count = memory_count + 1 WHERE session_id = ?1";
constexpr std::string_view kUpsertEntity =
    "INSERT INTO entities (name, entity_type, first_seen, last_seen, mention_count) "
    "VALUES (?1, ?2, ?3, ?3, 1) ON CONFLICT(name) DO UPDATE SET last_seen = ?3, "
    "mention_count = mention_count + 1, entity_type = CASE WHEN entity_type = 'unknown' AND "
    "?2 != 'unknown' THEN ?2 ELSE entity_type END";
constexpr std::string_view kInsertLink =
    "INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)";
constexpr std::string_view kSettleOwnPendingRow =
    "UPDATE oplog SET applied = 1 WHERE op_id = ?1 AND applied = 0";

using log::num;

// What one memory looks like on disk: encrypted forms under a data key,
// plain ones otherwise. A memory without a vector stores a NULL embedding.
struct StoredForms {
  std::string text;
  std::string metadata;
  std::optional<std::vector<uint8_t>> embedding;
};

Result<StoredForms> seal(const EncryptionProvider* cipher, const std::string& text,
                         std::string metadata_text,
                         std::optional<std::vector<uint8_t>> embedding_bytes) {
  if (!cipher) return StoredForms{text, std::move(metadata_text), std::move(embedding_bytes)};
  StoredForms out;
  QDB_ASSIGN(out.text, cipher->encrypt_string(text));
  QDB_ASSIGN(out.metadata, cipher->encrypt_string(metadata_text));
  if (embedding_bytes) {
    QDB_ASSIGN(out.embedding, cipher->encrypt_bytes(*embedding_bytes));
  }
  return out;
}

// One memories row by `sql` (kInsertMemory or kAdoptMemory): the input's
// fields, its sealed forms and its times. Returns the rows written.
Result<int64_t> insert_memory_row(sqlite::Connection& conn, std::string_view sql,
                                  const std::string& rid, const RecordInput& in,
                                  const StoredForms& stored, const MemoryTimes& times) {
  QDB_ASSIGN(sqlite::CachedStatement stmt, conn.prepare_cached(sql));
  QDB_TRY(stmt.bind_all(rid, in.memory_type, stored.text, stored.embedding, times.created_at,
                        times.updated_at, in.importance, in.half_life, times.last_access,
                        in.valence, stored.metadata, in.namespace_, in.certainty, in.domain,
                        in.source, in.emotional_state));
  return stmt.execute();
}

// One memories row: the input's fields, its sealed forms, created now.
Status insert_memory(sqlite::Connection& conn, const std::string& rid, const RecordInput& in,
                     const StoredForms& stored, double now) {
  QDB_TRY(insert_memory_row(conn, kInsertMemory, rid, in, stored, MemoryTimes{now, now, now}));
  return {};
}

Status attach_to_session(sqlite::Connection& conn, const std::string& session_id,
                         const std::string& rid) {
  {
    QDB_ASSIGN(sqlite::CachedStatement stmt, conn.prepare_cached(kAttachSession));
    QDB_TRY(stmt.bind_all(session_id, rid));
    QDB_TRY(stmt.execute());
  }
  QDB_ASSIGN(sqlite::CachedStatement stmt, conn.prepare_cached(kCountInSession));
  QDB_TRY(stmt.bind(1, session_id));
  QDB_TRY(stmt.execute());
  return {};
}

ScoringRow scoring_row(const RecordInput& in, double created_at, double last_access) {
  ScoringRow row;
  row.created_at = created_at;
  row.importance = in.importance;
  row.half_life = in.half_life;
  row.last_access = last_access;
  row.valence = in.valence;
  row.consolidation_status = "active";
  row.memory_type = in.memory_type;
  row.namespace_ = in.namespace_;
  row.access_count = 0;
  row.certainty = in.certainty;
  row.domain = in.domain;
  row.source = in.source;
  row.emotional_state = in.emotional_state;
  return row;
}

json::Value optional_text(const std::optional<std::string>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

// The numbers of one memory, refused before anything of it is written.
Status check_record_numbers(const RecordInput& in) {
  QDB_TRY(check_number("importance", in.importance));
  QDB_TRY(check_number("valence", in.valence));
  QDB_TRY(check_number("half_life", in.half_life));
  return check_number("certainty", in.certainty);
}

// One batch input, prepared before the writer mutex is taken.
struct PreparedInput {
  std::string rid;
  double now = 0.0;
  StoredForms stored;
  std::vector<std::string> heuristic_names;
  // Heuristic names first, then known names the text mentions; no repeats.
  std::vector<std::string> linked_names;
};

// Each input's heuristic entity names, and its linked names: those, then the
// known names its text mentions, without repeats.
void extract_and_match_names(const std::vector<RecordInput>& inputs,
                             const std::vector<std::vector<std::string>>& tokens,
                             const std::vector<std::string>& known_names,
                             std::vector<PreparedInput>& prepared) {
  std::vector<std::vector<std::string>> known_tokens;
  known_tokens.reserve(known_names.size());
  for (const std::string& name : known_names) known_tokens.push_back(graph::tokenize(name));
  const graph::NameMatcher known_matcher(known_tokens);
  for (size_t i = 0; i < inputs.size(); ++i) {
    PreparedInput& p = prepared[i];
    p.heuristic_names = graph::extract_heuristic_entities(inputs[i].text);
    std::unordered_set<std::string> seen(p.heuristic_names.begin(), p.heuristic_names.end());
    p.linked_names = p.heuristic_names;
    for (size_t k : known_matcher.matches(tokens[i])) {
      if (seen.insert(known_names[k]).second) p.linked_names.push_back(known_names[k]);
    }
  }
}

// Rows of a batch, run inside its savepoint.
Status write_batch_rows(sqlite::Connection& conn, const std::vector<RecordInput>& inputs,
                        const std::vector<PreparedInput>& prepared,
                        const std::unordered_map<std::string, std::string>& sessions,
                        double batch_time) {
  for (size_t i = 0; i < inputs.size(); ++i) {
    const RecordInput& in = inputs[i];
    const PreparedInput& p = prepared[i];
    QDB_TRY(insert_memory(conn, p.rid, in, p.stored, p.now));
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto it = sessions.find(inputs[i].namespace_);
    if (it != sessions.end()) QDB_TRY(attach_to_session(conn, it->second, prepared[i].rid));
  }
  for (const PreparedInput& p : prepared) {
    for (const std::string& name : p.heuristic_names) {
      QDB_ASSIGN(sqlite::CachedStatement stmt, conn.prepare_cached(kUpsertEntity));
      QDB_TRY(stmt.bind_all(name, std::string(graph::classify_entity_type(name)), batch_time));
      QDB_TRY(stmt.execute());
    }
    for (const std::string& name : p.linked_names) {
      QDB_ASSIGN(sqlite::CachedStatement stmt, conn.prepare_cached(kInsertLink));
      QDB_TRY(stmt.bind_all(p.rid, name));
      QDB_TRY(stmt.execute());
    }
  }
  return {};
}

// A vector a memory is recorded with: of the engine's length, every value
// finite.
Status check_recorded_vector(const QuorbinDB& db, std::span<const float> embedding) {
  QDB_TRY(db.check_vector_dim(embedding.size()));
  return check_finite_vector("embedding", embedding);
}

}  // namespace

Status QuorbinDB::check_vector_dim(size_t len) const {
  const size_t dim = vec_index().dim();
  if (len != dim) {
    return QuorbinDbError::wrong_length("embedding", dim, len);
  }
  return {};
}

Status QuorbinDB::check_vector_room(size_t appends) const {
  // The delta index drains itself into its snapshot when full; only an index
  // without capacity refuses appends.
  if (appends > 0 && vec_index().capacity() == 0) {
    return QuorbinDbError::ingest_queue_full(static_cast<int64_t>(vec_index().delta_len()), 0,
                                             DeltaIndex::kRetryAfterMs);
  }
  return {};
}

Status WriteScope::check_ingest_room(size_t appends, size_t pending_rows) {
  QDB_TRY(db_->check_vector_room(appends));
  if (pending_rows > 0) {
    const int64_t limit = db_->pending_ops_limit_;
    const auto rows = static_cast<int64_t>(pending_rows);
    // Settle the backlog the way log_op_pending would, so the refusal below
    // only meets a queue that really is full.
    if (pending_ops() + rows - 1 >= std::max<int64_t>(1, limit / 2)) {
      QDB_TRY(settle_pending_ops(std::max<int64_t>(1'000, limit / 2)));
    }
    const int64_t pending = pending_ops();
    if (pending + rows > limit) {
      return QuorbinDbError::ingest_queue_full(pending, limit, QuorbinDB::kPendingRetryAfterMs);
    }
  }
  return {};
}

std::vector<std::string> QuorbinDB::stored_entities_mentioned(std::string_view text) const {
  const std::vector<std::string> tokens = graph::tokenize(text);
  if (tokens.empty()) return {};
  ReaderLock lock(graph_index_lock_);
  return graph_index_.stored_mentions(tokens);
}

Result<std::string> QuorbinDB::record(const RecordInput& input) {
  // Matched before the writer mutex is taken: recall may hold the graph lock
  // while it waits for the writer connection.
  const std::vector<std::string> mentioned = stored_entities_mentioned(input.text);
  QDB_ASSIGN(WriteScope scope, begin_write());
  QDB_ASSIGN(std::string rid, scope.record_linked(input, mentioned));
  QDB_TRY(scope.commit());
  return rid;
}

Result<std::string> WriteScope::record(const RecordInput& input, StoredVector vector) {
  QDB_ASSIGN(RecordedMemory recorded, record_memory(input, vector));
  return std::move(recorded.rid);
}

Result<std::string> WriteScope::record_linked(const RecordInput& input,
                                              std::span<const std::string> mentioned) {
  QDB_ASSIGN(RecordedMemory recorded, record_memory(input, StoredVector::Given));
  if (!mentioned.empty()) {
    QDB_ASSIGN(sqlite::CachedStatement link, conn_->prepare_cached(kInsertLink));
    for (const std::string& name : mentioned) {
      link.reset();
      QDB_TRY(link.bind_all(recorded.rid, name));
      QDB_TRY(link.execute());
    }
    defer([db = db_, rid = recorded.rid,
           names = std::vector<std::string>(mentioned.begin(), mentioned.end())] {
      WriterLock lock(db->graph_index_lock_);
      for (const std::string& name : names) db->graph_index_.link_memory(rid, name);
    });
  }
  // The post-record work is done: its row is settled here, not left pending.
  QDB_ASSIGN(sqlite::CachedStatement settle, conn_->prepare_cached(kSettleOwnPendingRow));
  QDB_TRY(settle.bind(1, recorded.post_op_id));
  QDB_ASSIGN(int64_t settled, settle.execute());
  pending_added_ -= settled;
  return std::move(recorded.rid);
}

Result<WriteScope::RecordedMemory> WriteScope::record_memory(const RecordInput& input,
                                                             StoredVector vector) {
  QuorbinDB& db = *db_;
  const std::string& text = input.text;
  const std::string& memory_type = input.memory_type;
  const double importance = input.importance, valence = input.valence;
  const double half_life = input.half_life, certainty = input.certainty;
  const json::Value& metadata = input.metadata;
  const std::span<const float> embedding = input.embedding;
  const std::string& ns = input.namespace_;
  const std::string& domain = input.domain;
  const std::string& source = input.source;
  const std::optional<std::string>& emotional_state = input.emotional_state;
  log::Span span(log::Level::Info, kLogTarget, "record",
                 log::enabled() ? std::vector<log::Field>{{"text", text},
                                                          {"importance", num(importance)},
                                                          {"valence", num(valence)},
                                                          {"half_life", num(half_life)},
                                                          {"certainty", num(certainty)},
                                                          {"domain", domain},
                                                          {"source", source},
                                                          {"emotional_state",
                                                           emotional_state.value_or("")},
                                                          {"memory_type", ""},
                                                          {"namespace", ""}}
                                : std::vector<log::Field>{});
  // A NaN binds as NULL and would fail the insert; refuse it before any row.
  QDB_TRY(check_record_numbers(input));
  const bool with_vector = vector == StoredVector::Given;
  const std::string rid = db.new_id();
  const double now = db.now_secs();
  std::optional<std::vector<uint8_t>> embedding_bytes;
  if (with_vector) embedding_bytes = embedding_codec::serialize_f32(embedding);
  QDB_ASSIGN(std::string metadata_text, json::dump_compact(metadata));

  json::Value payload = {
      {"certainty", certainty},   {"created_at", now},
      {"domain", domain},         {"emotional_state", optional_text(emotional_state)},
      {"half_life", half_life},   {"importance", importance},
      {"metadata", metadata},     {"namespace", ns},
      {"rid", rid},               {"source", source},
      {"text", text},             {"type", memory_type},
      {"updated_at", now},        {"valence", valence}};
  // The payload holds every text field: one that cannot be written as JSON
  // must fail here, not after the row is stored.
  QDB_TRY(json::dump_compact(payload));
  if (with_vector) QDB_TRY(check_recorded_vector(db, embedding));
  QDB_TRY(check_ingest_room(with_vector ? 1 : 0, 1));

  QDB_ASSIGN(StoredForms stored,
             seal(db.encryption(), text, std::move(metadata_text), std::move(embedding_bytes)));
  const std::optional<std::string> session = db.active_session(ns);
  QDB_TRY(insert_memory(*conn_, rid, input, stored, now));
  if (session) QDB_TRY(attach_to_session(*conn_, *session, rid));

  std::optional<std::vector<uint8_t>> hash;
  if (with_vector) hash = engine::embedding_hash(embedding);
  QDB_TRY(log_op("record", rid, payload, hash));
  const json::Value pending = {{"domain", domain}, {"namespace", ns},   {"rid", rid},
                               {"source", source}, {"text", stored.text}, {"ts_secs", now}};
  QDB_ASSIGN(std::string post_op_id, log_op_pending("materialize_record_post", rid, pending,
                                                    std::nullopt, std::nullopt));

  std::vector<float> indexed;
  if (with_vector) indexed = input.embedding;
  defer([&db, rid, ns, with_vector, indexed = std::move(indexed),
         row = scoring_row(input, now, now)]() mutable {
    const uint64_t seq = db.next_write_seq();
    if (with_vector) (void)db.vec_index_mut().append(rid, indexed, seq);  // checked above
    db.bump_visible_seq(ns, seq);
    db.cache_insert(rid, std::move(row));
  });
  return RecordedMemory{rid, std::move(post_op_id)};
}

Result<bool> WriteScope::adopt_memory(const std::string& rid, const RecordInput& input,
                                      const MemoryTimes& times, StoredVector vector) {
  QuorbinDB& db = *db_;
  QDB_TRY(check_record_numbers(input));
  // A vector the index would refuse is dropped rather than failing the
  // write: the memory is still worth having, outside vector search.
  const bool with_vector = vector == StoredVector::Given &&
                           db.check_vector_dim(input.embedding.size()).ok() &&
                           db.check_vector_room(1).ok();
  std::optional<std::vector<uint8_t>> embedding_bytes;
  if (with_vector) embedding_bytes = embedding_codec::serialize_f32(input.embedding);
  QDB_ASSIGN(std::string metadata_text, json::dump_compact(input.metadata));
  QDB_ASSIGN(StoredForms stored,
             seal(db.encryption(), input.text, std::move(metadata_text), std::move(embedding_bytes)));
  QDB_ASSIGN(int64_t inserted, insert_memory_row(*conn_, kAdoptMemory, rid, input, stored, times));
  if (inserted == 0) return false;

  std::vector<float> indexed;
  if (with_vector) indexed = input.embedding;
  defer([&db, rid, ns = input.namespace_, with_vector, indexed = std::move(indexed),
         row = scoring_row(input, times.created_at, times.last_access)]() mutable {
    const uint64_t seq = db.next_write_seq();
    if (with_vector) (void)db.vec_index_mut().append(rid, indexed, seq);  // checked above
    db.bump_visible_seq(ns, seq);
    db.cache_insert(rid, std::move(row));
  });
  return true;
}

Result<std::vector<std::string>> QuorbinDB::record_batch(const std::vector<RecordInput>& inputs) {
  log::Span span(log::Level::Info, kLogTarget, "record_batch",
                 {{"batch_size", std::to_string(inputs.size())}});
  if (inputs.empty()) return std::vector<std::string>{};

  std::unordered_map<std::string, std::string> sessions;
  {
    ReaderLock lock(sessions_lock_);
    sessions = active_sessions_;
  }
  // Refusals that would otherwise come after the savepoint committed.
  for (const RecordInput& in : inputs) {
    QDB_TRY(check_record_numbers(in));
    QDB_TRY(check_recorded_vector(*this, in.embedding));
  }

  // Extraction, matching, serialisation and encryption happen before the
  // writer mutex is taken, so it is held only for SQL.
  std::vector<PreparedInput> prepared(inputs.size());
  std::vector<std::vector<std::string>> tokens(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) tokens[i] = graph::tokenize(inputs[i].text);
  if (encryption()) {
    // Entity names stay clear, so under a key no name is taken from a text:
    // the memories are linked to stored entities only.
    ReaderLock lock(graph_index_lock_);
    for (size_t i = 0; i < inputs.size(); ++i)
      prepared[i].linked_names = graph_index_.stored_mentions(tokens[i]);
  } else {
    std::vector<std::string> known_names;
    {
      ReaderLock lock(graph_index_lock_);
      known_names = graph_index_.names();
    }
    extract_and_match_names(inputs, tokens, known_names, prepared);
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    const RecordInput& in = inputs[i];
    PreparedInput& p = prepared[i];
    p.rid = new_id();
    p.now = now_secs();
    QDB_ASSIGN(std::string metadata_text, json::dump_compact(in.metadata));
    QDB_ASSIGN(p.stored, seal(encryption(), in.text, std::move(metadata_text),
                              embedding_codec::serialize_f32(in.embedding)));
  }
  std::vector<std::string> rids;
  rids.reserve(prepared.size());
  for (const PreparedInput& p : prepared) rids.push_back(p.rid);
  const json::Value payload = {{"count", rids.size()}, {"rids", rids}};
  QDB_TRY(json::dump_compact(payload));
  QDB_TRY(check_vector_room(inputs.size()));

  {
    QDB_ASSIGN(WriteScope scope, begin_write());
    const double batch_time = now_secs();
    QDB_TRY(write_batch_rows(scope.conn(), inputs, prepared, sessions, batch_time));
    QDB_TRY(scope.log_op("record_batch", std::nullopt, payload, std::nullopt));
    scope.defer([this, &inputs, &prepared] {
      {
        WriterLock lock(graph_index_lock_);
        for (const PreparedInput& p : prepared) {
          for (const std::string& name : p.linked_names) {
            graph_index_.add_entity(name, graph::classify_entity_type(name));
            graph_index_.link_memory(p.rid, name);
          }
          for (const std::string& name : p.heuristic_names) graph_index_.mark_stored(name);
        }
      }
      for (size_t i = 0; i < inputs.size(); ++i) {
        const uint64_t seq = next_write_seq();
        (void)vec_index_mut().append(prepared[i].rid, inputs[i].embedding, seq);  // checked above
        bump_visible_seq(inputs[i].namespace_, seq);
      }
      WriterLock lock(scoring_cache_lock_);
      for (size_t i = 0; i < inputs.size(); ++i) {
        scoring_cache_.insert_or_assign(prepared[i].rid, scoring_row(inputs[i], prepared[i].now, prepared[i].now));
        forget_hot_vector(prepared[i].rid);
      }
    });
    QDB_TRY(scope.commit());
  }

  if (log::enabled()) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      const RecordInput& in = inputs[i];
      const PreparedInput& p = prepared[i];
      const graph::TextFeatures f = graph::analyze_text_features(in.text, p.heuristic_names);
      const size_t matched = p.linked_names.size() > p.heuristic_names.size()
                                 ? p.linked_names.size() - p.heuristic_names.size()
                                 : 0;
      log::info(kAuditTarget, "extraction audit",
                {{"namespace", in.namespace_},
                 {"memory_rid", p.rid},
                 {"domain", in.domain},
                 {"source", in.source},
                 {"extractor_version", "heuristic_v1"},
                 {"batch", "true"},
                 {"char_length", std::to_string(f.char_length)},
                 {"sentence_count", std::to_string(f.sentence_count)},
                 {"entity_count", std::to_string(p.heuristic_names.size())},
                 {"entities_matched_in_graph", std::to_string(matched)},
                 {"negation_cue_count", std::to_string(f.negation_cue_count)},
                 {"temporal_cue_count", std::to_string(f.temporal_cue_count)},
                 {"modality_cue_count", std::to_string(f.modality_cue_count)},
                 {"has_compound_markers", f.has_compound_markers ? "true" : "false"},
                 {"likely_assertion", f.likely_assertion ? "true" : "false"}});
    }
  }

  return rids;
}

}  // namespace quorbindb
