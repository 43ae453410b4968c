// Relations, entities, aliases and memory-entity links: the engine operations
// on the persistent knowledge graph and the upkeep of its in-memory index.
//
// Lock order: SQL runs under the writer mutex, the graph index is changed
// under its write lock, and no operation here holds both. Recall holds the
// graph read lock while it waits for a connection, so taking the graph lock
// while holding the writer mutex could deadlock against it.
#include <cmath>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <utility>

#include "core/base/input_checks.h"
#include "core/engine/memory_row.h"
#include "core/engine/quorbindb.h"
#include "core/id.h"
#include "core/knowledge/graph.h"
#include "core/knowledge/graph_rows.h"
#include "core/platform/log.h"
#include "core/time.h"

namespace quorbindb {

namespace {

constexpr const char* kLogTarget = "quorbindb::engine::graph_ops";

// The uniqueness key of a claim is (src, dst, rel_type, extractor, polarity,
// namespace); the omitted columns take their defaults. RETURNING gives the id
// of the row the upsert kept, so a repeated relation reports (and logs) the
// claim that actually exists rather than an id that names no row.
constexpr std::string_view kUpsertClaim =
    "INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
    "ON CONFLICT(src, dst, rel_type, extractor, polarity, namespace) "
    "DO UPDATE SET weight = ?5, created_at = ?6 RETURNING claim_id";

constexpr std::string_view kUpsertEntity =
    "INSERT INTO entities (name, entity_type, first_seen, last_seen) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(name) DO UPDATE SET last_seen = ?4, mention_count = mention_count + 1, "
    "entity_type = CASE WHEN entities.entity_type = 'unknown' THEN ?2 ELSE entities.entity_type "
    "END";

// A relation from a peer: the strictly newer created_at wins weight,
// created_at and claim id together, so peers settle on one claim whatever
// order the relations arrive in. Tombstone and qualifiers stay as stored.
constexpr std::string_view kMergeClaim =
    "INSERT INTO claims (claim_id, src, dst, rel_type, weight, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
    "ON CONFLICT(src, dst, rel_type, extractor, polarity, namespace) DO UPDATE SET "
    "weight = CASE WHEN ?6 > created_at THEN ?5 ELSE weight END, "
    "created_at = CASE WHEN ?6 > created_at THEN ?6 ELSE created_at END, "
    "claim_id = CASE WHEN ?6 > created_at THEN ?1 ELSE claim_id END "
    "RETURNING weight";

// A peer's mention keeps the later last_seen of the two.
constexpr std::string_view kMergeEntity =
    "INSERT INTO entities (name, entity_type, first_seen, last_seen) VALUES (?1, ?2, ?3, ?3) "
    "ON CONFLICT(name) DO UPDATE SET last_seen = MAX(last_seen, ?3), "
    "mention_count = mention_count + 1, "
    "entity_type = CASE WHEN entities.entity_type = 'unknown' THEN ?2 ELSE entities.entity_type "
    "END";

constexpr std::string_view kInsertLink =
    "INSERT OR IGNORE INTO memory_entities (memory_rid, entity_name) VALUES (?1, ?2)";

constexpr std::string_view kUnlinkedActiveMemories =
    "SELECT rid, text FROM memories WHERE consolidation_status = 'active' AND rid NOT IN "
    "(SELECT memory_rid FROM memory_entities WHERE entity_name = ?1)";

// Column positions by name, so a reordered or widened view still reads right.
Result<int> column_index(const sqlite::Statement& st, std::string_view name) {
  for (int col = 0; col < st.column_count(); ++col)
    if (st.column_name(col) == name) return col;
  SqliteError e;
  e.code = SQLITE_ERROR;
  e.extended_code = SQLITE_ERROR;
  e.message = "no such column: " + std::string(name);
  return e;
}

struct EdgeColumns {
  int edge_id, src, dst, rel_type, weight;
};

Result<EdgeColumns> edge_columns(const sqlite::Statement& st) {
  EdgeColumns c{};
  QDB_ASSIGN(c.edge_id, column_index(st, "edge_id"));
  QDB_ASSIGN(c.src, column_index(st, "src"));
  QDB_ASSIGN(c.dst, column_index(st, "dst"));
  QDB_ASSIGN(c.rel_type, column_index(st, "rel_type"));
  QDB_ASSIGN(c.weight, column_index(st, "weight"));
  return c;
}

Result<Edge> read_edge(const sqlite::Statement& st, const EdgeColumns& c) {
  Edge edge;
  QDB_ASSIGN(edge.edge_id, graph::read_utf8_text(st, c.edge_id));
  QDB_ASSIGN(edge.src, graph::read_utf8_text(st, c.src));
  QDB_ASSIGN(edge.dst, graph::read_utf8_text(st, c.dst));
  QDB_ASSIGN(edge.rel_type, graph::read_utf8_text(st, c.rel_type));
  QDB_ASSIGN(edge.weight, graph::read_real(st, c.weight));
  return edge;
}

// Columns in the order of the search statements' SELECT list.
Result<Entity> read_entity(const sqlite::Statement& st) {
  Entity entity;
  QDB_ASSIGN(entity.name, graph::read_utf8_text(st, 0));
  QDB_ASSIGN(entity.entity_type, graph::read_utf8_text(st, 1));
  QDB_ASSIGN(entity.first_seen, graph::read_real(st, 2));
  QDB_ASSIGN(entity.last_seen, graph::read_real(st, 3));
  QDB_ASSIGN(entity.mention_count, graph::read_int64(st, 4));
  return entity;
}

struct StoredMemory {
  std::string rid;
  std::string text;
};

// One (rid, text) row. The text only feeds the tokenizer, which copes with
// any bytes, so it is not checked beyond being present.
Result<StoredMemory> read_memory_row(const sqlite::Statement& st) {
  StoredMemory m;
  QDB_ASSIGN(m.rid, graph::read_utf8_text(st, 0));
  if (st.column_is_null(1)) return graph::wrong_type(st, 1, "TEXT");
  m.text = st.column_text(1);
  return m;
}

// Inserts every candidate in order; the first failure stops.
Status insert_links(sqlite::Connection& conn, std::span<const LinkCandidate> candidates) {
  QDB_ASSIGN(sqlite::CachedStatement stmt, conn.prepare_cached(kInsertLink));
  for (const LinkCandidate& c : candidates) {
    stmt.reset();
    QDB_TRY(stmt.bind_all(c.memory_rid, c.entity_name));
    QDB_TRY(stmt.execute());
  }
  return ok_status();
}

// The active memories not yet linked to a name whose text mentions it, for
// each name; both names are searched before anything is inserted, so a
// memory that names both ends gets both links.
Result<std::vector<LinkCandidate>> unlinked_mentions(sqlite::Connection& conn,
                                                     const std::array<std::string, 2>& names,
                                                     const EncryptionProvider* cipher) {
  std::vector<LinkCandidate> candidates;
  QDB_ASSIGN(sqlite::CachedStatement stmt, conn.prepare_cached(kUnlinkedActiveMemories));
  for (const std::string& name : names) {
    const std::vector<std::string> name_tokens = graph::tokenize(name);
    if (name_tokens.empty()) continue;  // such a name can never match a text
    stmt.reset();
    QDB_TRY(stmt.bind(1, name));
    std::vector<StoredMemory> rows;
    while (true) {
      QDB_ASSIGN(bool has_row, stmt.step());
      if (!has_row) break;
      QDB_ASSIGN(StoredMemory m, read_memory_row(stmt));
      rows.push_back(std::move(m));
    }
    for (StoredMemory& m : rows) {
      // A text that does not decrypt is matched as stored: this runs inside
      // relate, which must not fail because of one unreadable memory.
      if (cipher) {
        if (auto plain = cipher->decrypt_string(m.text); plain.ok()) m.text = std::move(plain).value();
      }
      if (graph::name_tokens_match(name_tokens, graph::tokenize(m.text)))
        candidates.push_back(LinkCandidate{std::move(m.rid), name});
    }
  }
  return candidates;
}

std::string format_weight(double weight) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", weight);
  return buf;
}

}  // namespace

Result<std::string> QuorbinDB::relate(const std::string& src, const std::string& dst,
                                      const std::string& rel_type, double weight) {
  QDB_ASSIGN(WriteScope scope, begin_write());
  QDB_ASSIGN(std::string edge_id, scope.relate(src, dst, rel_type, weight));
  QDB_TRY(scope.commit());
  return edge_id;
}

Result<std::string> WriteScope::relate(const std::string& src, const std::string& dst,
                                       const std::string& rel_type, double weight) {
  log::Span span(log::Level::Info, kLogTarget, "relate",
                 {{"src", src}, {"dst", dst}, {"rel_type", rel_type},
                  {"weight", format_weight(weight)}});
  QDB_TRY(check_number("weight", weight));
  QuorbinDB& db = *db_;
  const std::string fresh_id = db.new_id();
  const double now = db.now_secs();
  const auto [src_type, dst_type] = graph::classify_with_relationship(src, dst, rel_type);

  std::string edge_id;
  {
    QDB_ASSIGN(sqlite::Statement claim, conn_->prepare(kUpsertClaim));
    QDB_TRY(claim.bind_all(fresh_id, src, dst, rel_type, weight, now));
    QDB_ASSIGN(bool has_row, claim.step());
    if (has_row) {
      QDB_ASSIGN(edge_id, graph::read_utf8_text(claim, 0));
    } else {
      edge_id = fresh_id;  // an upsert always returns its row; kept for safety
    }
    // Run to completion so the write is done here, not at finalize.
    while (has_row) {
      QDB_ASSIGN(has_row, claim.step());
    }
  }
  QDB_ASSIGN(sqlite::CachedStatement entity, conn_->prepare_cached(kUpsertEntity));
  QDB_TRY(entity.bind_all(src, src_type, now, now));
  QDB_TRY(entity.execute());
  entity.reset();
  QDB_TRY(entity.bind_all(dst, dst_type, now, now));
  QDB_TRY(entity.execute());

  QDB_ASSIGN(std::vector<LinkCandidate> links,
             unlinked_mentions(*conn_, {src, dst}, db.encryption()));
  if (!links.empty()) QDB_TRY(insert_links(*conn_, links));

  json::Value payload = json::Value::object();
  payload["created_at"] = now;
  payload["dst"] = dst;
  payload["edge_id"] = edge_id;
  payload["rel_type"] = rel_type;
  payload["src"] = src;
  payload["weight"] = std::isinf(weight) ? json::Value(nullptr) : json::Value(weight);
  QDB_TRY(log_op("relate", edge_id, payload, std::nullopt));

  defer([&db, src, dst, src_type = std::string(src_type), dst_type = std::string(dst_type),
         weight, links = std::move(links)] {
    WriterLock lock(db.graph_index_lock_);
    db.graph_index_.add_entity(src, src_type);
    db.graph_index_.add_entity(dst, dst_type);
    db.graph_index_.mark_stored(src);
    db.graph_index_.mark_stored(dst);
    db.graph_index_.add_edge(src, dst, static_cast<float>(weight));
    for (const LinkCandidate& c : links) db.graph_index_.link_memory(c.memory_rid, c.entity_name);
  });
  return edge_id;
}

Status WriteScope::adopt_relation(const std::string& edge_id, const std::string& src,
                                  const std::string& dst, const std::string& rel_type,
                                  double weight, double created_at) {
  if (src.empty() || dst.empty()) return ok_status();
  QDB_TRY(check_number("weight", weight));
  QDB_TRY(check_number("created_at", created_at));
  const auto [src_type, dst_type] = graph::classify_with_relationship(src, dst, rel_type);
  double kept_weight = weight;
  {
    QDB_ASSIGN(sqlite::Statement claim, conn_->prepare(kMergeClaim));
    QDB_TRY(claim.bind_all(edge_id, src, dst, rel_type, weight, created_at));
    QDB_ASSIGN(bool has_row, claim.step());
    if (has_row) {
      QDB_ASSIGN(kept_weight, graph::read_real(claim, 0));
    }
    while (has_row) {
      QDB_ASSIGN(has_row, claim.step());
    }
  }
  QDB_ASSIGN(sqlite::CachedStatement entity, conn_->prepare_cached(kMergeEntity));
  QDB_TRY(entity.bind_all(src, src_type, created_at));
  QDB_TRY(entity.execute());
  entity.reset();
  QDB_TRY(entity.bind_all(dst, dst_type, created_at));
  QDB_TRY(entity.execute());

  // As a local relation does, link the memories that name either end, so
  // the relation has memories to stand for it (the conflict check needs them).
  QuorbinDB& db = *db_;
  QDB_ASSIGN(std::vector<LinkCandidate> links,
             unlinked_mentions(*conn_, {src, dst}, db.encryption()));
  if (!links.empty()) QDB_TRY(insert_links(*conn_, links));

  defer([&db, src, dst, src_type = std::string(src_type), dst_type = std::string(dst_type),
         kept_weight, links = std::move(links)] {
    WriterLock lock(db.graph_index_lock_);
    db.graph_index_.add_entity(src, src_type);
    db.graph_index_.add_entity(dst, dst_type);
    db.graph_index_.mark_stored(src);
    db.graph_index_.mark_stored(dst);
    db.graph_index_.add_edge(src, dst, static_cast<float>(kept_weight));
    for (const LinkCandidate& c : links) db.graph_index_.link_memory(c.memory_rid, c.entity_name);
  });
  return ok_status();
}

namespace {
Result<std::vector<Edge>> read_edges(sqlite::Connection& conn, const std::string& entity) {
  QDB_ASSIGN(sqlite::Statement stmt,
             conn.prepare("SELECT * FROM edges WHERE (src = ?1 OR dst = ?1) AND tombstoned = 0"));
  QDB_TRY(stmt.bind(1, entity));
  QDB_ASSIGN(const EdgeColumns columns, edge_columns(stmt));
  std::vector<Edge> edges;
  while (true) {
    QDB_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    QDB_ASSIGN(Edge edge, read_edge(stmt, columns));
    edges.push_back(std::move(edge));
  }
  return edges;
}
}  // namespace

Result<std::vector<Edge>> QuorbinDB::get_edges(const std::string& entity) {
  ConnectionGuard writer = conn();
  return read_edges(*writer, entity);
}

Result<std::vector<Edge>> WriteScope::get_edges(const std::string& entity) {
  return read_edges(*conn_, entity);
}

Result<std::vector<Edge>> WriteScope::move_relations(const std::string& from,
                                                     const std::string& to) {
  QDB_ASSIGN(std::vector<Edge> edges, get_edges(from));
  for (const Edge& edge : edges) {
    if (edge.src == from) {
      QDB_TRY(relate(to, edge.dst, edge.rel_type, edge.weight));
    } else if (edge.dst == from) {
      QDB_TRY(relate(edge.src, to, edge.rel_type, edge.weight));
    }
  }
  return edges;
}

Result<std::vector<Entity>> QuorbinDB::search_entities(const std::optional<std::string>& pattern,
                                                       const std::optional<std::string>& entity_type,
                                                       int64_t limit) {
  static constexpr std::string_view kColumns =
      "SELECT name, entity_type, first_seen, last_seen, mention_count FROM entities ";
  // The pattern is a LIKE pattern on purpose: '%' and '_' in it act as wildcards.
  const std::optional<std::string> like =
      pattern ? std::optional<std::string>("%" + *pattern + "%") : std::nullopt;

  std::string sql(kColumns);
  if (like && entity_type) {
    sql += "WHERE name LIKE ?1 AND entity_type = ?2 ORDER BY last_seen DESC LIMIT ?3";
  } else if (like) {
    sql += "WHERE name LIKE ?1 ORDER BY last_seen DESC LIMIT ?2";
  } else if (entity_type) {
    sql += "WHERE entity_type = ?1 ORDER BY last_seen DESC LIMIT ?2";
  } else {
    sql += "ORDER BY last_seen DESC LIMIT ?1";
  }

  ConnectionGuard writer = conn();
  QDB_ASSIGN(sqlite::Statement stmt, writer->prepare(sql));
  int index = 0;
  if (like) QDB_TRY(stmt.bind(++index, *like));
  if (entity_type) QDB_TRY(stmt.bind(++index, *entity_type));
  QDB_TRY(stmt.bind(++index, limit));

  std::vector<Entity> entities;
  while (true) {
    QDB_ASSIGN(bool has_row, stmt.step());
    if (!has_row) break;
    QDB_ASSIGN(Entity entity, read_entity(stmt));
    entities.push_back(std::move(entity));
  }
  return entities;
}

std::string QuorbinDB::resolve_alias(const std::string& alias, const std::string& ns) {
  // The first row's canonical name, or nothing on any failure (a missing
  // table, a non-text value): an alias that cannot be resolved is itself.
  auto lookup = [](sqlite::Connection& c, std::string_view sql,
                   auto... params) -> std::optional<std::string> {
    auto stmt = c.prepare(sql);
    if (!stmt.ok()) return std::nullopt;
    if (!stmt->bind_all(params...).ok()) return std::nullopt;
    auto row = stmt->step();
    if (!row.ok() || !*row || stmt->column_type(0) != SQLITE_TEXT) return std::nullopt;
    return stmt->column_text(0);
  };
  ConnectionGuard writer = conn();
  if (auto name = lookup(*writer,
                         "SELECT canonical_name FROM entity_aliases WHERE alias = ?1 AND "
                         "namespace = ?2",
                         std::string_view(alias), std::string_view(ns)))
    return *name;
  if (auto name = lookup(*writer,
                         "SELECT canonical_name FROM entity_aliases WHERE alias = ?1 AND "
                         "namespace = 'default'",
                         std::string_view(alias)))
    return *name;
  return alias;
}

Result<uint64_t> QuorbinDB::rebuild_graph_index() {
  GraphIndex fresh;
  {
    ConnectionGuard writer = conn();
    QDB_ASSIGN(fresh, GraphIndex::build_from_db(*writer));
  }
  const uint64_t entities = fresh.entity_count();
  {
    WriterLock lock(graph_index_lock_);
    std::swap(graph_index_, fresh);
  }
  // `fresh` now holds the old index, freed here outside the lock.
  return entities;
}

Status QuorbinDB::link_memory_entity(const std::string& memory_rid,
                                     const std::string& entity_name) {
  {
    ConnectionGuard writer = conn();
    QDB_ASSIGN(sqlite::CachedStatement stmt, writer->prepare_cached(kInsertLink));
    QDB_TRY(stmt.bind_all(memory_rid, entity_name));
    QDB_TRY(stmt.execute());
  }
  WriterLock lock(graph_index_lock_);
  graph_index_.link_memory(memory_rid, entity_name);
  return ok_status();
}

Result<uint64_t> QuorbinDB::backfill_memory_entities() {
  std::vector<std::string> names;
  std::vector<StoredMemory> memories;
  {
    ConnectionGuard writer = conn();
    QDB_ASSIGN(sqlite::Statement name_stmt, writer->prepare("SELECT name FROM entities"));
    while (true) {
      QDB_ASSIGN(bool has_row, name_stmt.step());
      if (!has_row) break;
      QDB_ASSIGN(std::string name, graph::read_utf8_text(name_stmt, 0));
      names.push_back(std::move(name));
    }
    if (names.empty()) return uint64_t{0};

    QDB_ASSIGN(sqlite::Statement memory_stmt,
               writer->prepare("SELECT rid, text FROM memories WHERE consolidation_status = "
                               "'active'"));
    while (true) {
      QDB_ASSIGN(bool has_row, memory_stmt.step());
      if (!has_row) break;
      QDB_ASSIGN(StoredMemory m, read_memory_row(memory_stmt));
      memories.push_back(std::move(m));
    }
  }

  // Every text is opened before anything is written; one that does not open
  // costs its own links, not the backfill.
  if (const EncryptionProvider* cipher = encryption()) {
    std::erase_if(memories, [cipher](StoredMemory& m) {
      std::optional<std::string> text =
          memory_row::open_or_leave_out(cipher, std::move(m.text), "entity backfill", m.rid);
      if (!text) return true;
      m.text = std::move(*text);
      return false;
    });
  }

  // Each name and each text is tokenised once.
  std::vector<std::vector<std::string>> name_tokens;
  name_tokens.reserve(names.size());
  for (const std::string& name : names) name_tokens.push_back(graph::tokenize(name));

  std::vector<LinkCandidate> candidates;
  for (const StoredMemory& m : memories) {
    const std::vector<std::string> tokens = graph::tokenize(m.text);
    for (size_t i = 0; i < names.size(); ++i) {
      if (graph::name_tokens_match(name_tokens[i], tokens))
        candidates.push_back(LinkCandidate{m.rid, names[i]});
    }
  }
  if (candidates.empty()) return uint64_t{0};

  {
    ConnectionGuard writer = conn();
    QDB_TRY(insert_links(*writer, candidates));
  }
  {
    WriterLock lock(graph_index_lock_);
    for (const LinkCandidate& c : candidates) graph_index_.link_memory(c.memory_rid, c.entity_name);
  }
  return static_cast<uint64_t>(candidates.size());
}

Status QuorbinDB::backfill_memory_entities_for(const std::array<std::string, 2>& names) {
  QDB_ASSIGN(WriteScope scope, begin_write());
  QDB_ASSIGN(std::vector<LinkCandidate> links,
             unlinked_mentions(scope.conn(), names, encryption()));
  if (links.empty()) return ok_status();
  QDB_TRY(insert_links(scope.conn(), links));
  scope.defer([this, links = std::move(links)] {
    WriterLock lock(graph_index_lock_);
    for (const LinkCandidate& c : links) graph_index_.link_memory(c.memory_rid, c.entity_name);
  });
  return scope.commit();
}

}  // namespace quorbindb
